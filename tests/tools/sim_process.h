// Runs korvane-meter-sim as a child process in a private port directory, and talks to it
// over its pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/pipe_line.h"

extern char** environ;

namespace korvane::testing {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A fresh directory of mode 0700, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "korvane-sim-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Outcome of a child that was expected to end by itself.
struct Finished {
    int exit_code = -1;  // -1 if it did not end in time or was killed by a signal
    std::string out;
    std::string err;
};

class SimProcess {
public:
    // Starts the simulator with KORVANE_PORT_DIR set to port_dir. Does not wait for it.
    SimProcess(const std::vector<std::string>& args, const std::string& port_dir,
               const std::string& log_path)
        : m_logPath(log_path) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_stdout = pipe_fds[0];
        ::fcntl(m_stdout, F_SETFL, O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);

        std::vector<std::string> argv_text = {KORVANE_METER_SIM};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KORVANE_PORT_DIR=", 17) != 0)
                env_text.emplace_back(*e);
        env_text.push_back("KORVANE_PORT_DIR=" + port_dir);
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv_text[0]);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    ~SimProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_stdout);
    }

    // The terminal path printed as the first line; empty if the simulator ended first.
    std::string ReadSlavePath(milliseconds timeout = milliseconds(5000)) {
        return korvane::testsupport::ReadLine(m_stdout, timeout);
    }

    // Sends sig and waits for the simulator to end; its exit code, or -1.
    int Stop(int sig = SIGTERM, milliseconds timeout = milliseconds(5000)) {
        ::kill(m_pid, sig);
        return Wait(timeout);
    }

    // Waits for the simulator to end by itself; its exit code, or -1.
    int Wait(milliseconds timeout = milliseconds(5000)) {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }

    std::string Stdout() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(m_stdout, buffer, sizeof buffer)) > 0)
            text.append(buffer, n);
        return text;
    }

    std::string Log() const {
        std::ifstream in(m_logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_logPath;
};

// The tool's end of the line: the pseudo-terminal's slave, raw.
class Line {
public:
    explicit Line(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { ::close(m_fd); }

    void Send(std::span<const std::uint8_t> bytes) {
        if (::write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("short write to the terminal");
    }

    // Reads until count bytes have come or timeout has passed. The simulator answers within
    // milliseconds; two seconds leave room for a loaded machine and a sanitizer, and a
    // missing reply fails the test without stalling the suite.
    std::vector<std::uint8_t> Receive(std::size_t count,
                                      milliseconds timeout = milliseconds(2000)) {
        std::vector<std::uint8_t> bytes;
        const auto deadline = SteadyClock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0)
                bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // A reply of exactly count bytes; throws when fewer come, which ends the test at the
    // first missing reply.
    std::vector<std::uint8_t> Reply(std::size_t count) {
        std::vector<std::uint8_t> bytes = Receive(count);
        if (bytes.size() != count)
            throw std::runtime_error("expected a reply of " + std::to_string(count) +
                                     " bytes, got " + std::to_string(bytes.size()));
        return bytes;
    }

private:
    int m_fd = -1;
};

// A simulator started in its own private port directory, with its terminal open.
struct RunningSim {
    // Uses a port directory of its own unless one is given.
    explicit RunningSim(const std::vector<std::string>& args, const std::string& shared_dir = "")
        : port_dir(shared_dir.empty() ? dir.path() + "/ports" : shared_dir),
          process(args, port_dir, dir.path() + "/sim.log"),
          slave_path(process.ReadSlavePath()) {
        if (slave_path.empty())
            throw std::runtime_error("the simulator did not start:\n" + process.Log());
    }

    TempDir dir;
    std::string port_dir;
    SimProcess process;
    std::string slave_path;
};

// Runs the simulator to its end (for arguments it must refuse).
inline Finished RunToEnd(const std::vector<std::string>& args, const std::string& port_dir) {
    TempDir logs;
    SimProcess process(args, port_dir, logs.path() + "/sim.log");
    Finished result;
    result.exit_code = process.Wait();
    result.out = process.Stdout();
    result.err = process.Log();
    return result;
}

}  // namespace korvane::testing
