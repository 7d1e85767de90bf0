// A pseudo-terminal that has taken over the number of one given up earlier, as the kernel
// hands the lowest free number to the next program that asks. Used to show that a link
// left behind by a program that ended now leads to someone else's terminal.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testsupport {

class ReusedTerminal {
public:
    // Opens terminals until one is path (a /dev/pts number now free) and was created after
    // the time given (a link's change time; the kernel's clock is coarse, so one made in
    // the same tick is given up and the number taken again). Terminals opened on the way
    // fill lower free numbers and are closed again. ok() is false after a few seconds
    // without success.
    ReusedTerminal(const std::string& path, const timespec& after) {
        std::vector<int> others;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_master < 0 && std::chrono::steady_clock::now() < deadline && others.size() < 512) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[64];
            struct stat st {};
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
                ::ptsname_r(master, name, sizeof name) != 0 || ::stat(name, &st) != 0) {
                if (master >= 0)
                    ::close(master);
                break;
            }
            if (name != path) {
                others.push_back(master);
            } else if (Later(st.st_ctim, after)) {
                m_master = master;
            } else {
                ::close(master);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (int fd : others)
            ::close(fd);
        if (m_master >= 0)
            m_slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ReusedTerminal(const ReusedTerminal&) = delete;
    ReusedTerminal& operator=(const ReusedTerminal&) = delete;
    ~ReusedTerminal() {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }

    bool ok() const { return m_slave >= 0; }
    // The other program's side of its terminal, with the settings a new terminal starts
    // with (cooked, echo on).
    int slave() const { return m_slave; }

private:
    static bool Later(const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    }

    int m_master = -1;
    int m_slave = -1;
};

}  // namespace korvane::testsupport
