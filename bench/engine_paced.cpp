// The engine on a pseudo-terminal at a real line's pace, as the tool runs it (options 7).
//   paced - a writer process sends at the byte rate of 921,600 baud and of 3 Mbaud (8N1,
//           a piece each millisecond); the engine, drained by its owner on every
//           SPN_RECEIVE, against a plain poll()+read() loop on the same kind of terminal.
//           Both run in this one process, in turn, rounds times; reported are the
//           process's processor time per MB and its voluntary context switches (wake-ups)
//           per second, both from getrusage, with the engine/plain ratios.
//   close - Close while the line trickles a byte every 50 ms, closes times, at moments
//           spread over the engine's 500 ms read; how long each Close takes. With
//           "device", on the real serial device that KORVANE_TEST_DEVICE names, the trickle
//           coming through the cable from KORVANE_TEST_FAR_DEVICE (tests/common/device_pair.h).
// Usage: engine_bench_paced paced [seconds per run] [rounds] [both|engine|plain] [baud]
//        engine_bench_paced close [closes] [device]
//        engine_bench_paced        (both, with the defaults: 4 s, 3 rounds, 40 closes)
// One loop alone (engine or plain) runs once, at 3 Mbaud unless a baud rate is given, for
// tracing with strace -c -f.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_owner.h"
#include "tests/common/device_pair.h"
#include "tests/common/pty_pair.h"

namespace {

using korvane::bench::Owner;
using korvane::testsupport::DevicePair;
using korvane::testsupport::PtyPair;
using Clock = std::chrono::steady_clock;

constexpr long kTickNs = 1000000;  // the writer sends a piece each millisecond
constexpr int kQuietMs = 2000;     // no byte for this long ends a run: the rest is lost

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::uint8_t StreamByte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 131 + i / 977);
}

// The process's processor time and voluntary context switches so far.
struct Usage {
    double cpu = 0;
    long wakeups = 0;

    static Usage Now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return Usage{seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_nvcsw};
    }
};

// A child process that, once told to go, writes total stream bytes at the line end at
// bytesPerSecond, a piece each tick. Only calls that are safe after fork() in a
// threaded process are made in it.
class PacedWriter {
public:
    PacedWriter(int lineFd, double bytesPerSecond, std::size_t total) {
        int go[2];
        if (pipe(go) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        m_pid = fork();
        if (m_pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (m_pid == 0) {
            close(go[1]);
            char start = 0;
            if (read(go[0], &start, 1) == 1) {
                Run(lineFd, bytesPerSecond, total);
            }
            _exit(0);
        }
        close(go[0]);
        m_go = go[1];
    }
    ~PacedWriter() {
        close(m_go);
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    PacedWriter(const PacedWriter&) = delete;
    PacedWriter& operator=(const PacedWriter&) = delete;

    void Go() const {
        const char start = 1;
        if (write(m_go, &start, 1) != 1) {
            std::perror("write");
        }
    }

private:
    static void Run(int fd, double bytesPerSecond, std::size_t total) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        std::uint8_t piece[4096];
        std::size_t sent = 0;
        for (long tick = 1; sent < total; ++tick) {
            const long long ns = start.tv_nsec + tick * kTickNs;
            timespec at{start.tv_sec + static_cast<time_t>(ns / 1000000000), ns % 1000000000};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            const double elapsed = tick * (kTickNs / 1e9);
            const auto due = std::min(total, static_cast<std::size_t>(bytesPerSecond * elapsed));
            while (sent < due) {
                const std::size_t n = std::min(sizeof piece, due - sent);
                for (std::size_t i = 0; i < n; ++i) {
                    piece[i] = StreamByte(sent + i);
                }
                const ssize_t written = write(fd, piece, n);
                if (written <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(written);
            }
        }
    }

    pid_t m_pid = -1;
    int m_go = -1;
};

struct RunResult {
    double cpu = 0;  // seconds of processor time
    double wall = 0;
    long wakeups = 0;
    std::size_t received = 0;
    std::size_t wrong = 0;

    double CpuMsPerMb() const { return received ? cpu * 1000 / (received / 1e6) : 0; }
    double WakeupsPerSecond() const { return wall > 0 ? wakeups / wall : 0; }
};

// The processor time, wake-ups and wall time from its start to End.
class Span {
public:
    void End(RunResult& result) const {
        const Usage now = Usage::Now();
        result.wall = Seconds(Clock::now() - m_start);
        result.cpu = now.cpu - m_usage.cpu;
        result.wakeups = now.wakeups - m_usage.wakeups;
    }

private:
    Usage m_usage = Usage::Now();
    Clock::time_point m_start = Clock::now();
};

// Checks bytes against the stream and counts them.
void Take(RunResult& result, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        result.wrong += bytes[i] != StreamByte(result.received + i);
    }
    result.received += n;
}

RunResult PlainLoop(double bytesPerSecond, std::size_t total) {
    PtyPair pty(PtyPair::Settings::Raw);
    PacedWriter writer(pty.FarFd(), bytesPerSecond, total);
    const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    RunResult result;
    std::uint8_t buffer[4096];
    const Span span;
    writer.Go();
    while (result.received < total) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0) {
            break;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        Take(result, buffer, static_cast<std::size_t>(n));
    }
    span.End(result);
    close(fd);
    return result;
}

RunResult ThroughEngine(double bytesPerSecond, DWORD baud, std::size_t total) {
    PtyPair pty(PtyPair::Settings::Raw);
    PacedWriter writer(pty.FarFd(), bytesPerSecond, total);
    RunResult result;
    Owner owner;
    if (!owner.Open(pty.Path().c_str(), baud)) {
        std::fprintf(stderr, "cannot open %s\n", pty.Path().c_str());
        return result;
    }
    std::uint8_t chunk[1024];
    const Span span;
    writer.Go();
    while (result.received < total) {
        const auto message = owner.receiver->WaitMessage(kQuietMs);
        if (!message) {
            break;
        }
        if (message->message != SPN_RECEIVE) {
            continue;
        }
        while (owner.engine.m_rxQueue.LockedSize() != 0) {
            Take(result, chunk, owner.engine.Read(chunk));
        }
    }
    span.End(result);
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Paced(double seconds, int rounds) {
    std::printf("paced receive, %.0f s a run, %d rounds, medians (KORVANE_TRACE %s)\n", seconds,
                rounds, std::getenv("KORVANE_TRACE") ? std::getenv("KORVANE_TRACE") : "unset");
    std::printf("  baud      loop    CPU ms/MB  wake-ups/s  lost  wrong\n");
    for (const DWORD baud : {921600u, 3000000u}) {
        const double rate = baud / 10.0;
        const auto total = static_cast<std::size_t>(rate * seconds);
        std::vector<double> plainCpu, engineCpu, plainWake, engineWake, cpuRatio, wakeRatio;
        std::size_t lost[2] = {}, wrong[2] = {};
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order, so that neither side always runs on a warmer machine.
            RunResult plain, engine;
            if (round % 2 == 0) {
                plain = PlainLoop(rate, total);
                engine = ThroughEngine(rate, baud, total);
            } else {
                engine = ThroughEngine(rate, baud, total);
                plain = PlainLoop(rate, total);
            }
            plainCpu.push_back(plain.CpuMsPerMb());
            engineCpu.push_back(engine.CpuMsPerMb());
            plainWake.push_back(plain.WakeupsPerSecond());
            engineWake.push_back(engine.WakeupsPerSecond());
            cpuRatio.push_back(engine.CpuMsPerMb() / plain.CpuMsPerMb());
            wakeRatio.push_back(engine.WakeupsPerSecond() / plain.WakeupsPerSecond());
            lost[0] += total - plain.received;
            lost[1] += total - engine.received;
            wrong[0] += plain.wrong;
            wrong[1] += engine.wrong;
        }
        std::printf("  %-8u  plain   %9.1f  %10.0f  %4zu  %5zu\n", baud, Median(plainCpu),
                    Median(plainWake), lost[0], wrong[0]);
        std::printf("  %-8u  engine  %9.1f  %10.0f  %4zu  %5zu\n", baud, Median(engineCpu),
                    Median(engineWake), lost[1], wrong[1]);
        std::printf("  %-8u  ratio engine/plain: CPU per MB %.2f, wake-ups %.2f\n", baud,
                    Median(cpuRatio), Median(wakeRatio));
    }
}

// One loop alone at 3 Mbaud, for a system-call count.
void OneLoop(bool engine, double seconds, DWORD baud) {
    const double rate = baud / 10.0;
    const auto total = static_cast<std::size_t>(rate * seconds);
    const RunResult r = engine ? ThroughEngine(rate, baud, total) : PlainLoop(rate, total);
    std::printf("%s at %u baud: %.1f CPU ms/MB, %.0f wake-ups/s, lost %zu, wrong %zu\n",
                engine ? "engine" : "plain", baud, r.CpuMsPerMb(), r.WakeupsPerSecond(),
                total - r.received, r.wrong);
}

template <typename Pair>
void CloseDuringTrickle(Pair& pty, int closes) {
    constexpr auto kTrickleGap = std::chrono::milliseconds(50);
    constexpr double kGoalMs = 20;
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        std::uint8_t byte = 0;
        while (trickling) {
            if (!pty.Send(std::span<const std::uint8_t>(&byte, 1))) {
                return;
            }
            ++byte;
            std::this_thread::sleep_for(kTrickleGap);
        }
    });
    std::vector<double> ms;
    for (int i = 0; i < closes; ++i) {
        Owner owner;
        if (!owner.Open(pty.Path().c_str())) {
            std::fprintf(stderr, "cannot open %s\n", pty.Path().c_str());
            break;
        }
        // Moments spread over the 500 ms that one read of the trickle lasts.
        const auto closeAt = Clock::now() + std::chrono::milliseconds(150 + (i * 137) % 500);
        std::uint8_t chunk[1024];
        while (Clock::now() < closeAt) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(closeAt - Clock::now());
            if (owner.receiver->WaitMessage(static_cast<DWORD>(std::max<long>(left.count(), 1)))) {
                while (owner.engine.m_rxQueue.LockedSize() != 0) {
                    owner.engine.Read(chunk);
                }
            }
        }
        const auto start = Clock::now();
        owner.engine.Close(500);
        ms.push_back(Seconds(Clock::now() - start) * 1000);
    }
    trickling = false;
    trickle.join();
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    double sum = 0;
    for (double m : ms) {
        sum += m;
    }
    std::printf("Close during a trickle (a byte every 50 ms) on %s, %zu closes\n",
                pty.Path().c_str(), ms.size());
    std::printf("  min %.1f ms  median %.1f ms  mean %.1f ms  p90 %.1f ms  max %.1f ms\n",
                ms.front(), at(0.5), sum / ms.size(), at(0.9), ms.back());
    std::printf("  worst / goal of %.0f ms: %.2f\n", kGoalMs, ms.back() / kGoalMs);
}

void CloseDuringTrickle(int closes, bool onDevice) {
    if (onDevice) {
        DevicePair device;
        CloseDuringTrickle(device, closes);
    } else {
        PtyPair pty(PtyPair::Settings::Raw);
        CloseDuringTrickle(pty, closes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    auto arg = [&](int i, const char* fallback) {
        return std::string(argc > i ? argv[i] : fallback);
    };
    if (what == "close") {
        const int closes = std::atoi(arg(2, "40").c_str());
        if (closes <= 0) {
            std::fprintf(stderr, "closes must be a positive count\n");
            return 2;
        }
        const bool onDevice = arg(3, "") == "device";
        if (onDevice && !DevicePair::Available()) {
            std::fprintf(stderr,
                         "name the device and its far end in KORVANE_TEST_DEVICE and "
                         "KORVANE_TEST_FAR_DEVICE\n");
            return 2;
        }
        CloseDuringTrickle(closes, onDevice);
        return 0;
    }
    const double seconds = what == "paced" ? std::strtod(arg(2, "4").c_str(), nullptr) : 4;
    const int rounds = what == "paced" ? std::atoi(arg(3, "3").c_str()) : 3;
    const std::string loop = what == "paced" ? arg(4, "both") : "both";
    if ((what != "paced" && what != "all") || seconds <= 0 || rounds <= 0 ||
        (loop != "both" && loop != "engine" && loop != "plain")) {
        std::fprintf(stderr,
                     "usage: %s paced [seconds] [rounds] [both|engine|plain] [baud] | close "
                     "[closes] [device]\n",
                     argv[0]);
        return 2;
    }
    if (loop == "both") {
        Paced(seconds, rounds);
    } else {
        OneLoop(loop == "engine", seconds, std::strtoul(arg(5, "3000000").c_str(), nullptr, 10));
    }
    if (what == "all") {
        CloseDuringTrickle(40, false);
    }
    return 0;
}
