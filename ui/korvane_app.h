// The application: runs the main dialog modally, then lets the process end.
#pragma once

#include "platform/dialog/framework.h"

class CKorvaneApp : public CWinApp {
public:
    CKorvaneApp() = default;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CKorvaneApp theApp;
