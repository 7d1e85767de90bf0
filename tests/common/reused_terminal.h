// A link left behind by a program that was killed, whose pseudo-terminal number the kernel
// has since handed to another program's terminal (it gives the lowest free number to the
// next one that asks). Used to show that such a link now leads to someone else's terminal.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testsupport {

// What a killed program left behind: the terminal its link names (now free) and the
// link's own change time. An empty number when nothing could be left behind.
struct LeftBehind {
    std::string number;
    timespec linked{};
};

class ReusedTerminal {
public:
    // leaveBehind makes a link to a terminal and gives the terminal up. Terminals are then
    // opened until one gets its number, created after the link (the kernel's clock is
    // coarse: one made in the same tick is given up and the number taken again). Other tests
    // running at the same time may take the number first; then it all starts again. ok() is
    // false when that fails for some seconds.
    explicit ReusedTerminal(const std::function<LeftBehind()>& leaveBehind) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_slave < 0 && std::chrono::steady_clock::now() < deadline) {
            const LeftBehind left = leaveBehind();
            if (left.number.empty())
                return;
            TakeNumber(left.number, left.linked);
        }
    }

    // A link made by link(number) to a terminal of this process, which is then closed.
    static LeftBehind LinkAndClose(const std::function<timespec(const std::string&)>& link) {
        std::string number;
        const int master = OpenTerminal(number);
        if (master < 0)
            return {};
        const timespec linked = link(number);
        ::close(master);
        return {number, linked};
    }
    // What LinkAndClose leaves behind when the link is a symbolic link at path, made anew.
    static std::function<LeftBehind()> LinkedAt(std::string path) {
        return [path] {
            return LinkAndClose([&](const std::string& number) {
                ::unlink(path.c_str());
                struct stat link {};
                if (::symlink(number.c_str(), path.c_str()) != 0 ||
                    ::lstat(path.c_str(), &link) != 0)
                    return timespec{};
                return link.st_ctim;
            });
        };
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
    // The terminal's path, which the link names.
    const std::string& path() const { return m_path; }
    // The other program's side of its terminal, with the settings a new terminal starts
    // with (cooked, echo on).
    int slave() const { return m_slave; }

private:
    static bool Later(const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    }

    // A new terminal's master, with its slave's path; -1 when none can be had.
    static int OpenTerminal(std::string& path) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            if (master >= 0)
                ::close(master);
            return -1;
        }
        path = name;
        return master;
    }

    void TakeNumber(const std::string& number, const timespec& linked) {
        std::vector<int> others;  // fill lower free numbers, closed again at the end
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (m_master < 0 && others.size() < 64 && std::chrono::steady_clock::now() < deadline) {
            std::string path;
            const int master = OpenTerminal(path);
            struct stat st {};
            if (master < 0 || ::stat(path.c_str(), &st) != 0) {
                if (master >= 0)
                    ::close(master);
                break;
            }
            if (path != number) {
                others.push_back(master);
            } else if (Later(st.st_ctim, linked)) {
                m_master = master;
            } else {
                ::close(master);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (int fd : others)
            ::close(fd);
        if (m_master < 0)
            return;
        m_slave = ::open(number.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        m_path = number;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

}  // namespace korvane::testsupport
