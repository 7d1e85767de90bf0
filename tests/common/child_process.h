// Another program run for the length of a test: stdin from /dev/null, stdout on a pipe read
// line by line, stderr in a log file (or on a descriptor the test gives, a terminal say),
// and its end. It inherits no other descriptor of the test, so a line the test hangs up
// is not held open behind its back. Every wait has a deadline; a child still running when
// the object goes is stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/temp_dir.h"

extern char** environ;

namespace korvane::testsupport {

// Changes to the environment a child starts with: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child that was run to its end.
struct Finished {
    int exit_code = -1;  // -1: ended by a signal, or killed at the deadline
    std::string out;     // what ReadLine had not taken
    std::string err;     // the log
};

class ChildProcess {
public:
    // For a line the child prints at once, and for the child to end once asked.
    static constexpr std::chrono::milliseconds kWait{5000};
    // For a child run to its end that waits out timeouts of its own (a reply that never
    // comes, a scan through every line setting), slowed down by a sanitizer.
    static constexpr std::chrono::milliseconds kRunLimit{30000};

    // Starts argv; argv[0] is looked up in PATH unless it holds a slash. stderr goes to
    // stderrFd when one is given, else to the log. Throws when the program cannot be
    // started.
    explicit ChildProcess(std::vector<std::string> argv, const EnvChanges& env = {},
                          int stderrFd = -1)
        : m_logPath(m_dir.path() + "/stderr") {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_stdout = out[0];
        ::fcntl(m_stdout, F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (stderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_logPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::vector<std::string> environment = Environment(env);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(m_stdout);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
        // Readable once the child ends, so a wait sleeps until then. Without it (an old
        // kernel), waits look at the child every few milliseconds.
        m_ended = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        Stop();
        CloseStdout();
        if (m_ended >= 0)
            ::close(m_ended);
    }

    // The next line on stdout without its newline; "" when none comes in time or the
    // child closes its stdout first.
    std::string ReadLine(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = m_out.find('\n'); end != std::string::npos) {
                std::string line = m_out.substr(0, end);
                m_out.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{m_stdout, POLLIN, 0};
            if (m_stdout < 0 || left.count() <= 0 ||
                ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            TakeStdout();
        }
    }

    // Whatever stdout holds now that ReadLine has not taken: all of it once the child ended.
    std::string Stdout() {
        while (TakeStdout()) {
        }
        return std::exchange(m_out, {});
    }

    // What the child wrote to stderr so far.
    std::string Log() const {
        std::ifstream in(m_logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits for the child to end by itself: its exit code, or -1 when a signal ended it or
    // it still runs when the time is up. Meanwhile stdout is read, so that a child that
    // prints much does not stall on a full pipe.
    int Wait(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -1;
            if (m_ended < 0)
                left = std::min(left, std::chrono::milliseconds(5));
            pollfd fds[] = {{m_ended, POLLIN, 0}, {m_stdout, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) > 0 && fds[1].revents)
                TakeStdout();
        }
        return m_exitCode;
    }

    // Waits for the child to end by itself; one that outlives the time is killed, and its
    // log says so.
    Finished Finish(std::chrono::milliseconds timeout = kRunLimit) {
        Finished result;
        result.exit_code = Wait(timeout);
        const bool overran = m_pid > 0;
        if (overran)
            Stop(SIGKILL);
        result.out = Stdout();
        result.err = Log();
        if (overran)
            result.err += "\n(killed: still running after the deadline)";
        return result;
    }

    // Sends sig and does not wait.
    void Signal(int sig) {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }

    // Sends sig and waits for the end; a child that outlives the time is killed. Its exit
    // code, or -1.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds timeout = kWait) {
        if (m_pid <= 0)
            return m_exitCode;
        Signal(sig);
        if (Wait(timeout) < 0 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        return m_exitCode;
    }

private:
    static std::vector<std::string> Environment(const EnvChanges& changes) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool changed = false;
            for (const auto& [name, value] : changes)
                changed = changed || text.rfind(name + "=", 0) == 0;
            if (!changed)
                environment.push_back(text);
        }
        for (const auto& [name, value] : changes)
            if (value)
                environment.push_back(name + "=" + *value);
        return environment;
    }

    // Appends what stdout holds now; false when it held nothing. The pipe is closed once
    // the child's end of it is, so that polls no longer wake for it.
    bool TakeStdout() {
        if (m_stdout < 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n > 0)
            m_out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            CloseStdout();
        return n > 0;
    }

    void CloseStdout() {
        if (m_stdout >= 0)
            ::close(m_stdout);
        m_stdout = -1;
    }

    TempDir m_dir;
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_exitCode = -1;
    int m_stdout = -1;
    int m_ended = -1;  // pidfd
    std::string m_out;
};

}  // namespace korvane::testsupport
