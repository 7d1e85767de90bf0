// Runs korvane-meter-sim as a child process in a private port directory, and talks to it
// over its pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/pty_pair.h"
#include "tests/common/temp_dir.h"

namespace korvane::testing {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

using korvane::testsupport::ChildProcess;
using korvane::testsupport::Finished;
using korvane::testsupport::TempDir;

inline std::vector<std::string> SimArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVANE_METER_SIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The simulator links its terminal into port_dir.
inline testsupport::EnvChanges SimEnv(const std::string& port_dir) {
    return {{"KORVANE_PORT_DIR", port_dir}};
}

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
        if (!testsupport::WriteAll(m_fd, bytes))
            throw std::runtime_error("short write to the terminal");
    }

    // Reads until count bytes have come or the time is up. The simulator answers within
    // milliseconds; the default leaves room for a loaded machine and a sanitizer, and a
    // missing reply fails the test without stalling the suite.
    std::vector<std::uint8_t> Receive(std::size_t count,
                                      milliseconds timeout = testsupport::kLineWait) {
        return testsupport::ReadFor(m_fd, count, timeout);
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
          process(SimArgv(args), SimEnv(port_dir)),
          slave_path(process.ReadLine()) {
        if (slave_path.empty())
            throw std::runtime_error("the simulator did not start:\n" + process.Log());
    }

    // The frames it received and sent, in order, as "01 04 01 00 00 02 70 37".
    std::vector<std::string> Received() const { return Frames(" rx "); }
    std::vector<std::string> Sent() const { return Frames(" tx "); }

    // With --line: how many requests came while the terminal was set to each line
    // setting, by its name in the log ("2400,E"; even parity shows as N on a
    // pseudo-terminal unless the input parity check is on).
    std::map<std::string, std::size_t> RequestsByLine() const {
        std::map<std::string, std::size_t> counts;
        std::istringstream log(process.Log());
        const std::string marker = "(line set to ";
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find(marker);
            if (line.find(" rx ") == std::string::npos || at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + marker.size());
            const auto comma = rest.find(',');
            ++counts[rest.substr(0, comma == std::string::npos ? comma : comma + 2)];
        }
        return counts;
    }

    TempDir dir;
    std::string port_dir;
    ChildProcess process;
    std::string slave_path;

private:
    // Log lines are "HH:MM:SS.mmm rx 01 04 ...  (what it did)".
    std::vector<std::string> Frames(const std::string& marker) const {
        std::vector<std::string> frames;
        std::istringstream log(process.Log());
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos)
                continue;
            std::string hex = line.substr(at + marker.size());
            frames.push_back(hex.substr(0, hex.find("  (")));
        }
        return frames;
    }
};

// Runs the simulator to its end (for arguments it must refuse).
inline Finished RunToEnd(const std::vector<std::string>& args, const std::string& port_dir) {
    return ChildProcess(SimArgv(args), SimEnv(port_dir)).Finish(ChildProcess::kWait);
}

}  // namespace korvane::testing
