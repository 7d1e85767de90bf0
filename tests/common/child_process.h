// Another program run for the length of a test: its stdout on a pipe, read line by line, its
// stderr in a log file, and its end. Every wait has a deadline; a child still running when
// the object goes is stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/temp_dir.h"

extern char** environ;

namespace korvane::testsupport {

// Changes to the environment a child starts with: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildProcess {
public:
    // For a line the child prints at once, and for the child to end once asked.
    static constexpr std::chrono::milliseconds kWait{5000};

    // Starts argv; argv[0] is looked up in PATH unless it holds a slash. Throws when the
    // program cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, const EnvChanges& env = {})
        : m_logPath(m_dir.path() + "/stderr") {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_stdout = out[0];
        ::fcntl(m_stdout, F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        Stop();
        ::close(m_stdout);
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
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            const ssize_t n = TakeStdout();
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return {};
        }
    }

    // Whatever stdout holds now that ReadLine has not taken: all of it once the child ended.
    std::string Stdout() {
        while (TakeStdout() > 0) {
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
    // it still runs when the time is up.
    int Wait(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_exitCode;
    }

    // Sends sig and waits for the end; a child that outlives the time is killed. Its exit
    // code, or -1.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds timeout = kWait) {
        if (m_pid <= 0)
            return m_exitCode;
        ::kill(m_pid, sig);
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

    // Appends what stdout holds now; the result of the read.
    ssize_t TakeStdout() {
        char buffer[4096];
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n > 0)
            m_out.append(buffer, static_cast<std::size_t>(n));
        return n;
    }

    TempDir m_dir;
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_exitCode = -1;
    int m_stdout = -1;
    std::string m_out;
};

}  // namespace korvane::testsupport
