// GoogleTest's main for the user-interface tests: they need the GUI application.
#include <gtest/gtest.h>

#include "platform/dialog/testing.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    korvane::dialog::testing::Application application(argc, argv);
    // The tests name the language they check; the desktop running them does not choose it.
    korvane::dialog::SetUILanguage(korvane::dialog::kChineseLanguage);
    return RUN_ALL_TESTS();
}
