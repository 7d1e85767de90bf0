// The main dialog: port choice, open and close, meter commands and the raw hex line.
#pragma once

#include <cstdint>

#include "engine/serial_engine.h"
#include "platform/dialog/framework.h"

class CKorvaneDlg : public CDialog {
public:
    CKorvaneDlg();
    ~CKorvaneDlg() override;

    CSerialEngine m_comm;
    CString m_strSend;
    std::int32_t m_nLastCommand;
    HICON m_hIcon;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    LRESULT OnCommReceive(WPARAM wParam, LPARAM lParam);
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnOpenClose();
    void OnSend();
    void OnReadMeterNumber();
    void OnSetMeterNumber();
    void OnReadBaudRate();
    void OnSetBaudRate();
    void OnReadParity();
    void OnSetParity();
    void OnReadCycleTime();
    void OnSetCycleTime();
    void OnReadEnergy();
    void OnClearEnergy();
    void OnRelayTrip();
    void OnRelayClose();
    void OnInitMeter();

    DECLARE_MESSAGE_MAP()

private:
    CComboBox* Combo(int id) const { return static_cast<CComboBox*>(GetDlgItem(id)); }
};

// Fills the port list with the data of the registry's serial port values, in the
// registry's order.
void EnumSerialPorts(CComboBox* ports);
