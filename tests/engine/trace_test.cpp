// The trace switch: KORVANE_TRACE=1 makes the layer and the engine report failed calls,
// devices that go away and notifications on stderr, one line each; without it they are
// silent. The switch is read once per process, so the test runs a probe program.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
    int exitCode = -1;
    std::string out;
    std::vector<std::string> errLines;
};

// Runs the probe with extra in its environment and collects what it writes.
ProbeRun RunProbe(const char* extra) {
    ProbeRun run;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("KORVANE_TRACE=", 0) != 0)
            env.push_back(*e);
    }
    std::string extraVar = extra;
    if (!extraVar.empty())
        env.push_back(extraVar.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KORVANE_TRACE_PROBE), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string errText;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[] = {&run.out, &errText};
    int open = spawned == 0 ? 2 : 0;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    if (spawned == 0) {
        if (open > 0)
            ::kill(pid, SIGKILL);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
    }
    std::istringstream lines(errText);
    for (std::string line; std::getline(lines, line);)
        run.errLines.push_back(line);
    return run;
}

bool HasLine(const ProbeRun& run, const std::string& text) {
    for (const std::string& line : run.errLines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(Trace, OnReportsFailedCallsGoneDevicesAndNotificationsOneLineEach) {
    const ProbeRun run = RunProbe("KORVANE_TRACE=1");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    for (const char* expected : {
             "CreateFileA failed: error 2 ERROR_FILE_NOT_FOUND",
             "notification 1642 port 0 lParam 0 (posted)",
             "notification 1643 port 0 lParam 1 (posted)",  // CTS on
             "device /dev/pts/",
             "ReadFile failed: error 22 ERROR_BAD_COMMAND",
         }) {
        EXPECT_TRUE(HasLine(run, expected)) << "no line with: " << expected;
    }
    for (const std::string& line : run.errLines)
        EXPECT_EQ(line.rfind("korvane-trace ", 0), 0u) << line;
}

TEST(Trace, OffByDefaultAndForOtherValues) {
    for (const char* environment : {"", "KORVANE_TRACE=0", "KORVANE_TRACE=yes"}) {
        SCOPED_TRACE(environment);
        const ProbeRun run = RunProbe(environment);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_TRUE(run.errLines.empty()) << run.errLines.front();
    }
}

}  // namespace
