// Shared pieces of the end-to-end tests: child processes (the simulated meter, socat, an
// independent Modbus slave), the main dialog run offscreen against them, and reading what
// its controls show.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meter/reply_decoder.h"
#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/child_process.h"
#include "tests/common/pty_pair.h"
#include "tests/tools/sim_process.h"
#include "tests/ui/ui_test_support.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

namespace korvane::e2e {

namespace dt = korvane::dialog::testing;
using korvane::testsupport::ChildProcess;
using korvane::testsupport::TempDir;
using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;
using korvane::uitest::PortFixture;

// Upper bound for anything that should happen within milliseconds; generous because the
// suite runs in parallel on two cores, possibly under a sanitizer.
inline constexpr int kWaitMs = 10000;

// korvane-meter-sim, linked into the port directory of the environment (KORVANE_PORT_DIR,
// which DialogTest's port fixture sets).
class MeterSim : public korvane::testing::RunningSim {
public:
    explicit MeterSim(const std::vector<std::string>& args) : RunningSim(args, PortDir()) {}

    const std::string& path() const { return slave_path; }
    std::string Log() const { return process.Log(); }
    // Ends the meter: its end of the line closes, as when the adapter is pulled. SIGKILL
    // leaves it no clean-up, so its link stays behind.
    void Stop(int signal = SIGTERM) { process.Stop(signal); }

private:
    static std::string PortDir() {
        const char* dir = std::getenv("KORVANE_PORT_DIR");
        if (!dir)
            throw std::runtime_error("KORVANE_PORT_DIR is not set");
        return dir;
    }
};

using Bytes = std::vector<std::uint8_t>;

// A raw pseudo-terminal: the dialog opens its device, the test works the far end.
class PtyLine : public testsupport::PtyPair {
public:
    PtyLine() : PtyPair(Settings::Raw) {}
};

inline std::string Text(CWnd& dialog, int id) {
    CString text;
    dialog.GetDlgItemText(id, text);
    return text.str();
}

inline CComboBox& Combo(CWnd& dialog, int id) {
    return *static_cast<CComboBox*>(dialog.GetDlgItem(id));
}

// Selects the item with this text; false when the list has none.
inline bool Choose(CWnd& dialog, int id, const std::string& text) {
    CComboBox& combo = Combo(dialog, id);
    for (int i = 0; i < combo.GetCount(); ++i) {
        CString item;
        combo.GetLBText(i, item);
        if (item.str() == text) {
            combo.SetCurSel(i);
            return true;
        }
    }
    return false;
}

inline void Press(CWnd& dialog, int button) {
    dt::Click(*dialog.GetDlgItem(button));
}

// Chooses the port whose link in the port directory leads to path and presses "打开".
inline bool OpenPort(CKorvaneDlg& dialog, const std::string& path) {
    const char* portDir = std::getenv("KORVANE_PORT_DIR");
    if (!portDir)
        return false;
    std::error_code ec;
    const auto device = std::filesystem::canonical(path, ec);
    CComboBox& ports = Combo(dialog, IDC_PORT);
    int chosen = CB_ERR;
    for (int i = 0; i < ports.GetCount() && chosen == CB_ERR; ++i) {
        CString name;
        ports.GetLBText(i, name);
        const auto link = std::filesystem::path(portDir) / name.str();
        if (std::filesystem::canonical(link, ec) == device)
            chosen = i;
    }
    if (chosen == CB_ERR)
        return false;
    ports.SetCurSel(chosen);
    Press(dialog, IDC_OPEN_CLOSE);
    return dialog.m_comm.IsOpen();
}

inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    return dt::RunEventsUntil(condition, timeoutMs);
}

// Lets the dialog handle whatever arrives for a while (to show that nothing more comes).
inline void Settle(int ms) {
    dt::RunEventsUntil([] { return false; }, ms);
}

// The main dialog run modally against a private port list: an empty fake /sys and a
// private port directory that simulators, socat pairs and pseudo-terminals link into.
// Message boxes are recorded and, unless a test says otherwise, ended at once.
class DialogTest : public ::testing::Test {
protected:
    DialogTest() {
        ports.MakeTtyClass();
        ports.MakePortDir();
    }

    // Runs action once the dialog shows, then ends the dialog.
    void Run(const std::function<void(CKorvaneDlg&)>& action) {
        script.actions[IDD_KORVANE_DIALOG] = [action](CDialog& shown) {
            auto& main = static_cast<CKorvaneDlg&>(shown);
            action(main);
            main.EndDialog(IDOK);
        };
        dialog->DoModal();
    }

    PortFixture ports;
    BoxRecorder boxes;
    DialogScript script;
    std::unique_ptr<CKorvaneDlg> dialog = std::make_unique<CKorvaneDlg>();
};

// One press of a command button: the texts it reads, and what its result control shows
// once the reply has come.
struct CommandStep {
    const char* name;
    std::vector<std::pair<int, std::string>> inputs;  // control, text (or list item)
    int button;
    int tag;
    int result;
    std::string_view shown;
};

// Sets the inputs, presses the button and waits for the result (a fatal failure when it
// does not come). The result control must be cleared on sending, before any reply can be
// handled.
// peerLog tells what the other end saw, for the failure message.
inline void RunStep(
    CKorvaneDlg& dialog, const CommandStep& step,
    const std::function<std::string()>& peerLog = [] { return std::string(); }) {
    for (const auto& [control, text] : step.inputs) {
        if (control == IDC_METER_BAUD_RATE || control == IDC_METER_PARITY)
            ASSERT_TRUE(Choose(dialog, control, text)) << text;
        else
            dialog.SetDlgItemText(control, text.c_str());
    }
    dialog.SetDlgItemText(step.result, "?");
    Press(dialog, step.button);
    EXPECT_EQ(Text(dialog, step.result), "");
    EXPECT_EQ(dialog.m_nLastCommand, step.tag);
    ASSERT_TRUE(WaitFor([&] { return Text(dialog, step.result) == step.shown; }))
        << "shows \"" << Text(dialog, step.result) << "\"\n"
        << peerLog();
}

inline constexpr const char* kBadFrame = "收到错误帧！";
inline constexpr const char* kOpenPortFirst = "请先打开串口！";
inline constexpr const char* kPortGone = "串口已断开，请检查连接后重新打开。";

}  // namespace korvane::e2e
