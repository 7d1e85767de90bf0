// Running korvane-cli (or a peer such as socat) as a child process: stdout and stderr on
// pipes, read while it runs, and its exit status. Every wait has a deadline, after which
// the child is killed and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::clitest {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

inline constexpr milliseconds kRunLimit{30000};

struct Ran {
    int exit_code = -1;  // -1: killed by a signal or by the deadline
    std::string out;
    std::string err;
};

class Program {
public:
    // argv[0] is looked up in PATH unless it has a slash. stderr goes to stderr_fd when one
    // is given (a terminal, say), else to a pipe that Finish reads.
    explicit Program(std::vector<std::string> argv, int stderr_fd = -1) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_out = out[0];
        m_err = err[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, stderr_fd >= 0 ? stderr_fd : err[1],
                                         STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) {
            ::close(m_out);
            ::close(m_err);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The next whole line on stdout (without its newline); "" if none comes in time.
    std::string ReadLine(milliseconds timeout = milliseconds(10000)) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            if (const auto end = m_outText.find('\n', m_taken); end != std::string::npos) {
                std::string line = m_outText.substr(m_taken, end - m_taken);
                m_taken = end + 1;
                return line;
            }
            if (SteadyClock::now() >= deadline || !Pump(milliseconds(20)))
                return {};
        }
    }

    void Signal(int sig) { ::kill(m_pid, sig); }

    // Waits for the end; all of stdout (what ReadLine took included) and stderr.
    Ran Finish(milliseconds timeout = kRunLimit) {
        const auto deadline = SteadyClock::now() + timeout;
        Ran ran;
        while (m_pid > 0) {
            Pump(milliseconds(20));
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (SteadyClock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                m_errText += "\n(killed: still running after the deadline)";
            }
        }
        while (Pump(milliseconds(0))) {
        }
        ran.out = m_outText;
        ran.err = m_errText;
        return ran;
    }

private:
    // Reads what is ready on either pipe; false once both have ended.
    bool Pump(milliseconds wait) {
        pollfd fds[2] = {{m_outOpen ? m_out : -1, POLLIN, 0}, {m_errOpen ? m_err : -1, POLLIN, 0}};
        if (!m_outOpen && !m_errOpen)
            return false;
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0)
            return true;
        const auto take = [](int fd, std::string& text, bool& open) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else
                open = false;
        };
        if (fds[0].revents)
            take(m_out, m_outText, m_outOpen);
        if (fds[1].revents)
            take(m_err, m_errText, m_errOpen);
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_outOpen = true;
    bool m_errOpen = true;
    std::string m_outText;
    std::string m_errText;
    std::size_t m_taken = 0;
};

// A pseudo-terminal whose terminal side the program opens as its port, while the test plays
// the line at the far end. The test holds the terminal side too, so it outlives the
// program's close.
class FarEnd {
public:
    FarEnd() {
        m_far = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_far < 0 || ::grantpt(m_far) != 0 || ::unlockpt(m_far) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_path = ::ptsname(m_far);
        m_terminal = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_terminal < 0)
            throw std::runtime_error("cannot open " + m_path);
    }
    ~FarEnd() {
        Hangup();
        ::close(m_terminal);
    }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& path() const { return m_path; }
    // The terminal side, for a child's stderr.
    int terminal() const { return m_terminal; }

    void Write(const std::vector<std::uint8_t>& bytes) {
        if (::write(m_far, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write to " + m_path);
    }
    // Up to count bytes, as many as come in time.
    std::vector<std::uint8_t> Read(std::size_t count, milliseconds timeout = milliseconds(10000)) {
        std::vector<std::uint8_t> bytes;
        const auto deadline = SteadyClock::now() + timeout;
        while (bytes.size() < count && SteadyClock::now() < deadline) {
            pollfd pfd{m_far, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_far, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // What an unplugged adapter looks like to the port.
    void Hangup() {
        if (m_far >= 0)
            ::close(m_far);
        m_far = -1;
    }

private:
    int m_far = -1;
    int m_terminal = -1;
    std::string m_path;
};

// Waits until `korvane-cli listen` on line's port prints what the line sends: a byte sent
// before the port is open is dropped with the open, so it is sent again until one shows.
// Later lines may still show such a byte.
inline bool WaitUntilListening(Program& listener, FarEnd& line) {
    for (int i = 0; i < 50; ++i) {
        line.Write({0x55});
        if (!listener.ReadLine(milliseconds(200)).empty())
            return true;
    }
    return false;
}

// Runs korvane-cli with args to its end.
inline Ran RunCli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVANE_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program(argv).Finish();
}

}  // namespace korvane::clitest
