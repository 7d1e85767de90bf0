// Shared helpers of the user-interface tests: environment, fixture directories for the
// port list, pseudo-terminals, and recording and driving of modal windows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dialog/framework.h"
#include "platform/dialog/testing.h"
#include "tests/common/pty_pair.h"
#include "tests/common/scoped_env.h"
#include "tests/common/temp_dir.h"

namespace korvane::uitest {

namespace fs = std::filesystem;
namespace dt = korvane::dialog::testing;

using korvane::testsupport::ScopedEnv;
using korvane::testsupport::TempDir;
// A meter's port: the dialog opens the terminal side by its path.
using Pty = korvane::testsupport::PtyPair;

// A fake /sys tree for the port list and a private virtual port directory, both empty
// until filled; the environment points the registry at them for the fixture's life.
class PortFixture {
public:
    PortFixture()
        : m_sysRoot(m_dir.path() + "/sys"),
          m_portDir(m_dir.path() + "/ports"),
          m_sysEnv("KORVANE_SYSFS_ROOT", m_sysRoot),
          m_portEnv("KORVANE_PORT_DIR", m_portDir) {}

    // /sys/class/tty exists (the key then opens even without ports).
    void MakeTtyClass() { fs::create_directories(m_sysRoot + "/class/tty"); }

    // A tty device; with a driver unless told otherwise; uartType writes the type file.
    void AddTty(const std::string& name, bool withDriver = true,
                std::optional<int> uartType = std::nullopt) {
        const std::string device = m_sysRoot + "/devices/" + name;
        fs::create_directories(device);
        if (withDriver) {
            fs::create_directories(m_sysRoot + "/bus/drivers/" + name);
            fs::create_symlink(m_sysRoot + "/bus/drivers/" + name, device + "/driver");
        }
        const std::string entry = m_sysRoot + "/class/tty/" + name;
        fs::create_directories(entry);
        fs::create_symlink(device, entry + "/device");
        if (uartType)
            std::ofstream(entry + "/type") << *uartType << "\n";
    }

    // A USB adapter's tty with FTDI's vendor number and the maker, product and serial
    // number sysfs gives.
    void AddUsbAdapter(const std::string& name, const std::string& maker,
                       const std::string& product, const std::string& serial) {
        AddTty(name);
        const std::string device = m_sysRoot + "/devices/" + name + "/";
        std::ofstream(device + "idVendor") << "0403\n";
        std::ofstream(device + "manufacturer") << maker << "\n";
        std::ofstream(device + "product") << product << "\n";
        std::ofstream(device + "serial") << serial << "\n";
    }

    void MakePortDir(fs::perms perms = fs::perms::owner_all) {
        fs::create_directories(m_portDir);
        fs::permissions(m_portDir, perms);
    }

    void LinkPort(const std::string& name, const std::string& target) {
        MakePortDir();
        fs::create_symlink(target, m_portDir + "/" + name);
    }

    const std::string& portDir() const { return m_portDir; }

private:
    TempDir m_dir;
    std::string m_sysRoot;
    std::string m_portDir;
    ScopedEnv m_sysEnv;
    ScopedEnv m_portEnv;
};

// Records every message box and ends it with OK at once.
class BoxRecorder {
public:
    BoxRecorder() {
        dt::SetMessageBoxHook([this](const dt::MessageBoxRecord& box) {
            boxes.push_back(box);
            if (answer != 0 && dt::AnswerMessageBox(answer))
                return false;
            return closeAtOnce;
        });
    }
    ~BoxRecorder() { dt::SetMessageBoxHook(nullptr); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes)
            texts.push_back(box.text);
        return texts;
    }

    std::vector<dt::MessageBoxRecord> boxes;
    bool closeAtOnce = true;
    // A button to answer with (IDYES, IDNO...) where the box has it; 0 for the answer that
    // changes nothing.
    int answer = 0;
};

// Runs actions on dialogs once they show, by template number. An action that leaves its
// dialog open gets it ended with kStillOpen after a while, so a failing test ends. An
// action runs inside the event loop, which an exception must not cross: one that escapes
// the action fails the test and ends the dialog.
inline constexpr int kStillOpen = 99;

class DialogScript {
public:
    DialogScript() {
        dt::SetDialogShownHook([this](CDialog& dialog) {
            const auto it = actions.find(dialog.TemplateId());
            if (it != actions.end()) {
                try {
                    it->second(dialog);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "exception in the action of dialog " << dialog.TemplateId()
                                  << ": " << error.what();
                    dialog.EndDialog(kStillOpen);
                } catch (...) {
                    ADD_FAILURE() << "exception in the action of dialog " << dialog.TemplateId();
                    dialog.EndDialog(kStillOpen);
                }
            }
            dt::RunEventsUntil([&] { return !dialog.IsWindowVisible(); }, 3000);
            if (dialog.IsWindowVisible())
                dialog.EndDialog(kStillOpen);
        });
    }
    ~DialogScript() { dt::SetDialogShownHook(nullptr); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    std::map<UINT, std::function<void(CDialog&)>> actions;
};

}  // namespace korvane::uitest
