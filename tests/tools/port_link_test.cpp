// The simulator's entry in the port directory, in-process, with terminals of the test's own.
#include "tools/port_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/common/pty_pair.h"
#include "tests/common/reused_terminal.h"
#include "tests/common/scoped_env.h"
#include "tests/tools/sim_process.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose far end the test holds for its life, as a running meter would;
// only its path is linked.
class Terminal : public testsupport::PtyPair {
public:
    Terminal() : PtyPair(Settings::AsNew, PtyPair::Terminal::Released) {}
};

TEST(PortLink, ReplacesOnlyWhatNoProgramServes) {
    TempDir dir;
    const std::string port_dir = dir.path() + "/ports";
    testsupport::ScopedEnv scoped("KORVANE_PORT_DIR", port_dir);
    Terminal other;

    struct Case {
        const char* name;
        // Puts an entry under the name (or not); returns the terminal to link, or null when
        // the test's own is used.
        std::function<std::unique_ptr<testsupport::ReusedTerminal>(const std::string& path)> setup;
        bool created;
        bool ownNumber = false;  // the new terminal is the one linked
    };
    // A link whose terminal went away and whose number went to a new terminal.
    const auto leftBehind = [](const std::string& path) {
        return std::make_unique<testsupport::ReusedTerminal>(
            testsupport::ReusedTerminal::LinkedAt(path));
    };
    const Case cases[] = {
        {"fresh", [](const std::string&) { return nullptr; }, true},
        {"terminal-gone",
         [](const std::string& path) {
             fs::create_symlink("/dev/pts/does-not-exist", path);
             return nullptr;
         },
         true},
        // A simulator killed without clean-up, whose terminal number came back to us.
        {"number-reused", leftBehind, true, true},
        // The same, with the number taken by some other program's terminal.
        {"number-taken", leftBehind, true},
        {"live",
         [&](const std::string& path) {
             fs::create_symlink(other.Path(), path);
             return nullptr;
         },
         false},
        {"plain-file",
         [](const std::string& path) {
             std::ofstream(path) << "x";
             return nullptr;
         },
         false},
    };
    Terminal ours;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = port_dir + "/" + c.name;
        fs::create_directories(port_dir);
        fs::permissions(port_dir, fs::perms::owner_all);
        const auto reused = c.setup(path);
        ASSERT_TRUE(!reused || reused->ok());
        const std::string target = c.ownNumber ? fs::read_symlink(path).string() : ours.Path();
        const std::string old_target =
            fs::is_symlink(fs::symlink_status(path)) ? fs::read_symlink(path).string() : "";

        tools::PortLink link;
        std::string error;
        EXPECT_EQ(link.Create(c.name, target, &error), c.created) << error;
        if (c.created) {
            EXPECT_EQ(fs::read_symlink(path).string(), target);
            link.Remove();
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        } else {
            EXPECT_NE(error.find("already exists"), std::string::npos) << error;
            if (!old_target.empty())
                EXPECT_EQ(fs::read_symlink(path).string(), old_target);
            else
                EXPECT_TRUE(fs::is_regular_file(path));
        }
        // Nothing made aside is left behind.
        for (const auto& entry : fs::directory_iterator(port_dir))
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace
}  // namespace korvane::testing
