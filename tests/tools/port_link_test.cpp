// The simulator's entry in the port directory, in-process, with terminals of the test's own.
#include "tools/port_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/tools/sim_process.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal held open for the test's life.
class Terminal {
public:
    Terminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256];
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_slave = name;
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() { ::close(m_master); }
    const std::string& slave() const { return m_slave; }

private:
    int m_master = -1;
    std::string m_slave;
};

TEST(PortLink, ReplacesOnlyWhatNoSimulatorServes) {
    TempDir dir;
    const std::string port_dir = dir.path() + "/ports";
    const char* previous = std::getenv("KORVANE_PORT_DIR");
    const std::string saved = previous ? previous : "";
    ::setenv("KORVANE_PORT_DIR", port_dir.c_str(), 1);
    Terminal ours;
    Terminal other;

    enum class Entry { None, Link, File };
    struct Case {
        const char* name;
        Entry entry;
        std::string link_target;
        bool created;
    };
    const Case cases[] = {
        {"fresh", Entry::None, "", true},
        {"terminal-gone", Entry::Link, "/dev/pts/does-not-exist", true},
        // A simulator killed without clean-up, whose terminal number came back to us.
        {"number-reused", Entry::Link, ours.slave(), true},
        {"live", Entry::Link, other.slave(), false},
        {"plain-file", Entry::File, "", false},
    };
    for (const Case& c : cases) {
        const std::string path = port_dir + "/" + c.name;
        fs::create_directories(port_dir);
        fs::permissions(port_dir, fs::perms::owner_all);
        if (c.entry == Entry::Link)
            fs::create_symlink(c.link_target, path);
        if (c.entry == Entry::File)
            std::ofstream(path) << "x";

        tools::PortLink link;
        std::string error;
        EXPECT_EQ(link.Create(c.name, ours.slave(), &error), c.created) << c.name << ": " << error;
        if (c.created) {
            EXPECT_EQ(fs::read_symlink(path).string(), ours.slave()) << c.name;
            link.Remove();
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
        } else {
            EXPECT_NE(error.find("already exists"), std::string::npos) << c.name << ": " << error;
            if (c.entry == Entry::Link)
                EXPECT_EQ(fs::read_symlink(path).string(), c.link_target) << c.name;
            else
                EXPECT_TRUE(fs::is_regular_file(path)) << c.name;
        }
    }
    if (previous)
        ::setenv("KORVANE_PORT_DIR", saved.c_str(), 1);
    else
        ::unsetenv("KORVANE_PORT_DIR");
}

}  // namespace
}  // namespace korvane::testing
