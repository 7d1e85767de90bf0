// Shared pieces of the end-to-end tests: child processes (the simulated meter, socat, an
// independent Modbus slave), the main dialog run offscreen against them, and reading what
// its controls show.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/pipe_line.h"
#include "tests/ui/ui_test_support.h"
#include "ui/korvane_dlg.h"
#include "ui/resource.h"

extern char** environ;

namespace korvane::e2e {

namespace dt = korvane::dialog::testing;
using korvane::uitest::BoxRecorder;
using korvane::uitest::DialogScript;
using korvane::uitest::PortFixture;
using korvane::uitest::TempDir;

// Upper bound for anything that should happen within milliseconds; generous because the
// suite runs in parallel on two cores, possibly under a sanitizer.
inline constexpr int kWaitMs = 10000;

// A program (looked up in PATH unless given with a directory) run for the length of a
// test: stdout on a pipe read line by line, stderr in a log file, the environment
// inherited. Ended with SIGTERM (then SIGKILL) at the latest when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) : m_logPath(m_dir.path() + "/stderr") {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_stdout = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(m_stdout);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        Stop();
        ::close(m_stdout);
    }

    // The next line on stdout, or "" when none comes in time or the program ends.
    std::string ReadLine(int timeoutMs = kWaitMs) {
        return korvane::testsupport::ReadLine(m_stdout, std::chrono::milliseconds(timeoutMs));
    }

    std::string Log() const {
        std::ifstream in(m_logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Ends the program with signal (SIGKILL leaves it no clean-up) and waits for it.
    void Stop(int signal = SIGTERM) {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    TempDir m_dir;
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_stdout = -1;
};

// korvane-meter-sim, linked into the port directory of the environment (KORVANE_PORT_DIR).
class MeterSim {
public:
    explicit MeterSim(std::vector<std::string> args) : m_process(WithProgram(std::move(args))) {
        m_path = m_process.ReadLine();
        if (m_path.empty())
            throw std::runtime_error("the simulated meter did not start:\n" + m_process.Log());
    }

    const std::string& path() const { return m_path; }
    std::string Log() const { return m_process.Log(); }
    // Ends the meter: its end of the line closes, as when the adapter is pulled. SIGKILL
    // leaves it no clean-up, so its link stays behind.
    void Stop(int signal = SIGTERM) { m_process.Stop(signal); }
    // The frames it received and sent, in order, as "01 04 01 00 00 02 70 37".
    std::vector<std::string> Received() const { return Frames(" rx "); }
    std::vector<std::string> Sent() const { return Frames(" tx "); }

private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args) {
        args.insert(args.begin(), KORVANE_METER_SIM);
        return args;
    }

    // Log lines are "HH:MM:SS.mmm rx 01 04 ...  (what it did)".
    std::vector<std::string> Frames(const std::string& marker) const {
        std::vector<std::string> frames;
        std::istringstream log(Log());
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos)
                continue;
            std::string hex = line.substr(at + marker.size());
            hex = hex.substr(0, hex.find("  ("));
            frames.push_back(hex);
        }
        return frames;
    }

    ChildProcess m_process;
    std::string m_path;
};

using Bytes = std::vector<std::uint8_t>;

// A raw pseudo-terminal; the dialog opens its device, the test works its master.
class PtyLine {
public:
    PtyLine() {
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_path = name;
    }
    ~PtyLine() {
        ::close(m_master);
        ::close(m_slave);
    }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    const std::string& path() const { return m_path; }

    void Write(const Bytes& bytes) {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next count bytes, or fewer when they do not come within kWaitMs.
    Bytes Read(std::size_t count) {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            std::uint8_t byte;
            if (::read(m_master, &byte, 1) == 1)
                bytes.push_back(byte);
        }
        return bytes;
    }

    // What comes before the next marker byte; stops after kWaitMs without one.
    Bytes ReadUntil(std::uint8_t marker) {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            std::uint8_t byte;
            if (::read(m_master, &byte, 1) != 1)
                continue;
            if (byte == marker)
                return bytes;
            bytes.push_back(byte);
        }
        bytes.push_back(marker);  // never a match: the marker did not come
        return bytes;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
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
    const char* shown;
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

}  // namespace korvane::e2e
