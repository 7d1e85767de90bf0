// korvane-cli on a line that misbehaves: another meter's reply, a late reply, a device that
// never falls silent, a program held up while the meter answers, a broadcast write. The
// test plays the far end of a pseudo-terminal and checks what was printed and the status.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "meter/frame_codec.h"
#include "tests/cli/cli_test_support.h"
#include "tests/tools/sim_process.h"

namespace korvane::clitest {
namespace {

using korvane::testing::RunningSim;

// A frame with its CRC.
std::vector<std::uint8_t> Framed(std::vector<std::uint8_t> bytes) {
    meter::AppendCrc(bytes);
    return bytes;
}

const std::vector<std::uint8_t> kEnergyFrom1 = Framed({0x01, 0x04, 0x04, 0x42, 0xF6, 0xE6, 0x66});
const std::vector<std::uint8_t> kCycle5From1 = Framed({0x01, 0x03, 0x04, 0x40, 0xA0, 0x00, 0x00});
const std::vector<std::uint8_t> kBaud9600From1 = Framed({0x01, 0x03, 0x04, 0x46, 0x16, 0x00, 0x00});

// A reply of the right shape from the wrong meter is no reply of the meter asked.
TEST(CliOnABus, AReplyFromAnotherMeterIsNotTheMeterAskedsValue) {
    PtyPair line;
    ChildProcess cli({KORVANE_CLI, "--port", line.Path(), "--address", "1,2", "--timeout", "300",
                      "read", "energy"});
    ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u);
    ASSERT_TRUE(line.Send(kEnergyFrom1));
    const auto second = line.Receive(8, ChildProcess::kWait);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[0], 0x02);
    ASSERT_TRUE(line.Send(kEnergyFrom1));  // meter 1 again, as if it answered meter 2's request
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 4) << Describe(ran);
    EXPECT_EQ(ran.out, "meter 1: 123.45\nmeter 2: no reply within 300 ms\n") << Describe(ran);
}

// A slow meter's reply to a request that ran out of time has the shape of the reply to the
// next read of the same meter: the next request waits it out rather than take it.
TEST(CliOnABus, ALateReplyDoesNotAnswerTheNextRequest) {
    PtyPair line;
    ChildProcess cli({KORVANE_CLI, "--port", line.Path(), "--timeout", "1000", "--repeat", "2",
                      "--interval", "0", "read", "baud"});
    ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u);
    // Past the time-out, well before the time-out after it.
    std::this_thread::sleep_for(milliseconds(1300));
    ASSERT_TRUE(line.Send(kCycle5From1));  // the late reply of another read, same shape
    ASSERT_EQ(line.Receive(8, ChildProcess::kWait).size(), 8u);
    ASSERT_TRUE(line.Send(kBaud9600From1));
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 4) << Describe(ran);
    EXPECT_EQ(ran.out, "no reply within 1000 ms\n9600.\n") << Describe(ran);
}

// Another device that talks all the time, with gaps shorter than the silence that ends a
// reply: the wait still ends at its time-out.
TEST(CliOnABus, ALineThatIsNeverQuietEndsAtTheTimeout) {
    PtyPair line;
    std::atomic<bool> talking{true};
    std::thread chatter([&] {
        for (int i = 0; i < 1000 && talking; ++i) {
            (void)line.Send(std::string_view("\xFF\x00\x13", 3));
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    ChildProcess cli(
        {KORVANE_CLI, "--port", line.Path(), "--timeout", "300", "--json", "read", "energy"});
    // Without an end it would wait as long as the chatter goes on: 20 s.
    const Finished ran = cli.Finish(milliseconds(10000));
    talking = false;
    chatter.join();
    EXPECT_TRUE(ran.exit_code == 4 || ran.exit_code == 5) << Describe(ran);
}

// The meter took the write and said so while the program was stopped past the time-out:
// what the meter said decides.
TEST(CliOnABus, AWriteAcknowledgedWhileTheProgramWasHeldUpIsOk) {
    PtyPair line;
    ChildProcess cli(
        {KORVANE_CLI, "--port", line.Path(), "--timeout", "300", "--json", "set", "cycle", "5"});
    const auto request = line.Receive(13, ChildProcess::kWait);
    ASSERT_EQ(request.size(), 13u);
    cli.Signal(SIGSTOP);
    ASSERT_TRUE(line.Send(Framed({0x01, 0x10, 0x00, 0x0A, 0x00, 0x02})));
    std::this_thread::sleep_for(milliseconds(800));
    cli.Signal(SIGCONT);
    const Finished ran = cli.Finish();
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_NE(ran.out.find("\"status\":\"ok\""), std::string::npos) << Describe(ran);
}

// A broadcast write reaches every meter and none answers: it needs --yes, and its result
// says it was sent to all, not that nothing answered.
TEST(CliOnABus, ABroadcastWriteIsSentToAllAndNoReplyDecidesIt) {
    RunningSim sim({"--no-link", "--rate", "0"});
    const Finished refused = RunCli(Cli(sim.slave_path, {"-a", "0", "set", "cycle", "5"}));
    EXPECT_EQ(refused.exit_code, 2) << Describe(refused);
    EXPECT_TRUE(sim.Received().empty());
    const Finished sent = RunCli(Cli(
        sim.slave_path, {"-a", "0", "--json", "--timeout", "200", "set", "cycle", "5", "--yes"}));
    EXPECT_EQ(sent.exit_code, 0) << Describe(sent);
    EXPECT_NE(sent.out.find("\"status\":\"sent\""), std::string::npos) << Describe(sent);
    EXPECT_NE(sent.out.find("sent to every meter"), std::string::npos) << Describe(sent);
    ASSERT_EQ(sim.Received().size(), 1u);
    EXPECT_EQ(sim.Received()[0].substr(0, 2), "00");
}

// Standard output and error on a terminal whose reader has stopped reading (a hung ssh
// session): once the terminal takes no more, a stop signal still ends the run at once.
TEST(CliOutput, ATerminalNobodyReadsDoesNotBlockAStopSignal) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {"listen", {"listen"}, 0},
        {"--repeat 0", {"--timeout", "1", "--repeat", "0", "--interval", "0", "read", "energy"}, 0},
    };
    for (const Case& c : cases) {
        PtyPair screen;  // its far end is never read
        PtyPair line;
        std::vector<std::string> argv = {
            "sh",        "-c",     "exec \"$0\" \"$@\" >" + screen.Path() + " 2>&1",
            KORVANE_CLI, "--port", line.Path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess cli(argv);
        const std::string burst(512, '\x5A');
        // Until the terminal has held the same number of unread bytes for a second.
        int queued = -1, before = -2;
        auto steady_since = std::chrono::steady_clock::now();
        const auto until = std::chrono::steady_clock::now() + ChildProcess::kRunLimit;
        while (std::chrono::steady_clock::now() < until) {
            (void)line.Send(burst);
            std::this_thread::sleep_for(milliseconds(5));
            ::ioctl(screen.FarFd(), FIONREAD, &queued);
            if (queued != before) {
                before = queued;
                steady_since = std::chrono::steady_clock::now();
            } else if (queued > 0 &&
                       std::chrono::steady_clock::now() - steady_since > milliseconds(1000)) {
                break;
            }
        }
        ASSERT_GT(queued, 0) << c.name;
        cli.Signal(SIGTERM);
        const Finished ran = cli.Finish(milliseconds(10000));
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.name << "\n" << Describe(ran);
    }
}

}  // namespace
}  // namespace korvane::clitest
