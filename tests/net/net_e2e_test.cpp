// korvane-cli through independent network servers: ser2net (raw and RFC 2217) serving the
// simulated meter's terminal, and a Modbus TCP gateway in front of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/scoped_env.h"
#include "tests/common/temp_dir.h"
#include "tests/net/net_test_support.h"

namespace korvane::nettest {
namespace {

struct Step {
    std::vector<std::string> args;
    const char* out;
};

// Every meter command that keeps the meter's line as it is, with what korvane-cli prints.
const std::vector<Step> kMeterCommands = {
    {{"read", "energy"}, "123.45\n"},
    {{"read", "number"}, "1.\n"},
    {{"set", "number", "42"}, "ok\n"},
    {{"--address", "42", "read", "number"}, "42.\n"},
    {{"--address", "42", "set", "cycle", "7"}, "ok\n"},
    {{"--address", "42", "read", "cycle"}, "7.\n"},
    {{"--address", "42", "read", "baud"}, "9600.\n"},
    {{"--address", "42", "read", "parity"}, "NONE\n"},
    {{"--address", "42", "relay", "trip", "--yes"}, "ok\n"},
    {{"--address", "42", "relay", "close"}, "ok\n"},
    {{"--address", "42", "clear-energy", "--yes"}, "ok\n"},
    {{"--address", "42", "read", "energy"}, "0.\n"},
    {{"send", "--crc", "2A 04 01 00 00 02"}, "2A 04 04 00 00 00 00 "},
};

void RunsEveryMeterCommand(const std::string& url) {
    for (const Step& step : kMeterCommands) {
        std::vector<std::string> args = {"--port", url};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const Finished ran = RunCli(args);
        EXPECT_EQ(ran.exit_code, 0) << url << ' ' << step.args.back() << '\n' << Describe(ran);
        EXPECT_EQ(ran.out.substr(0, std::string(step.out).size()), step.out)
            << url << ' ' << step.args.back();
    }
}

TEST(Ser2net, EveryMeterCommandThroughARawServer) {
    Meter meter;
    Ser2net server(Ser2net::Mode::kRaw, meter.Terminal());
    RunsEveryMeterCommand(server.Url("tcp"));
}

TEST(Ser2net, EveryMeterCommandThroughAnRfc2217Server) {
    Meter meter;
    Ser2net server(Ser2net::Mode::kRfc2217, meter.Terminal());
    RunsEveryMeterCommand(server.Url("rfc2217"));
}

TEST(Ser2net, Rfc2217CarriesTheLineSettingsToTheServersLine) {
    // Odd parity, which a pseudo-terminal shows (it drops even parity's flag).
    Meter meter({"--line", "2400,O"});
    Ser2net server(Ser2net::Mode::kRfc2217, meter.Terminal());
    const std::string url = server.Url("rfc2217");

    Finished ran = RunCli({"--port", url, "--baud", "2400", "--parity", "ODD", "read", "energy"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "123.45\n");
    EXPECT_NE(meter.Log().find("(line set to 2400,O: read energy at 0x0100)"), std::string::npos)
        << meter.Log();

    // At the port's default the line is at 9600 and the meter hears garbage.
    ran = RunCli({"--port", url, "read", "energy"});
    EXPECT_EQ(ran.exit_code, 5) << Describe(ran);
    EXPECT_NE(meter.Log().find("line set to 9600"), std::string::npos) << meter.Log();
}

TEST(Ser2net, ARawServerKeepsItsOwnLineWhateverThePortIsTold) {
    Meter meter;
    Ser2net server(Ser2net::Mode::kRaw, meter.Terminal());
    const Finished ran = RunCli({"--port", server.Url("tcp"), "--baud", "2400", "read", "energy"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "123.45\n");
    EXPECT_EQ(meter.Log().find("line set to 2400"), std::string::npos) << meter.Log();
}

TEST(Ser2net, AReplyThroughTheNetworkIsWaitedForLongerThanOnTheLine) {
    Meter meter({"--silent"});
    Ser2net server(Ser2net::Mode::kRaw, meter.Terminal());
    // The line's 1010 ms at 9600 baud and the network's 250.
    const Finished ran = RunCli({"--port", server.Url("tcp"), "read", "energy"});
    EXPECT_EQ(ran.exit_code, 4) << Describe(ran);
    EXPECT_NE(ran.err.find("no reply within 1260 ms"), std::string::npos) << Describe(ran);
}

TEST(Ser2net, ALostConnectionIsAPortGoneAndAnOpenConnectsAgain) {
    Meter meter;
    auto server = std::make_unique<Ser2net>(Ser2net::Mode::kRaw, meter.Terminal());
    const std::string url = server->Url("tcp");
    ChildProcess polling(
        {KORVANE_CLI, "--port", url, "--repeat", "0", "--interval", "100", "read", "energy"});
    ASSERT_EQ(polling.ReadLine(), "123.45") << polling.Log();
    server->Stop();
    const PortHold held(server->Port());  // given to no other test's server meanwhile
    EXPECT_EQ(polling.Wait(milliseconds(5000)), 1) << polling.Log();
    EXPECT_NE(polling.Log().find("the port went away"), std::string::npos) << polling.Log();

    // Nothing listens now: named as such; a server back at the address is reached again.
    Finished ran = RunCli({"--port", url, "read", "energy"});
    EXPECT_EQ(ran.exit_code, 3) << Describe(ran);
    EXPECT_NE(ran.err.find("refused the connection"), std::string::npos) << Describe(ran);
    const int port = server->Port();
    server.reset();
    Ser2net again(Ser2net::Mode::kRaw, meter.Terminal(), port);
    ran = RunCli({"--port", url, "read", "energy"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "123.45\n");
}

// A stop signal ends an open that the server leaves waiting, named as given up, not when
// the connect's 3 s (or RFC 2217's second for its answer) are out; the command was
// interrupted (130), no port failed to open (3).
TEST(NetworkConnect, CtrlCEndsOneInProgressAtOnceAsAnInterruption) {
    struct Case {
        const char* scheme;
        bool fill;  // true: the connect is never answered; false: the server never speaks
    };
    for (const Case& c : {Case{"tcp", true}, Case{"rfc2217", false}}) {
        SilentListener unanswered;
        if (c.fill) {
            ASSERT_TRUE(unanswered.Fill());
        }
        ChildProcess cli({KORVANE_CLI, "--port", unanswered.Url(c.scheme), "read", "energy"});
        // Inside the wait: a second into the connect's 3 s, or as soon as the RFC 2217
        // client has asked for its option, which starts its second. What it says, not when
        // it ends, tells the two ends apart.
        if (c.fill)
            std::this_thread::sleep_for(milliseconds(1000));
        else
            ASSERT_TRUE(unanswered.AwaitFirstBytes(milliseconds(10000))) << cli.Log();
        cli.Signal(SIGINT);
        EXPECT_EQ(cli.Wait(milliseconds(10000)), 130) << c.scheme << '\n' << cli.Log();
        EXPECT_NE(cli.Log().find("was given up"), std::string::npos) << cli.Log();
    }
}

// korvane-cli polling through a link that breaks without the server closing it: reset in
// the middle of a reply, or cut without a word (a cable pulled; as root, in a network of
// the test's own). Either ends the polling as the port gone, not as a bad frame; the
// requests a cut link left unanswered before the silence limit are no replies, and the
// first of them gives the status.
TEST(Ser2net, AResetOrACutLinkEndsKorvaneClisPollingAsThePortGone) {
    struct Case {
        const char* name;
        bool cut;
        int status;
    };
    for (const Case& c : {Case{"reset mid-reply", false, 1}, Case{"link cut", true, 4}}) {
        SCOPED_TRACE(c.name);
        std::optional<OwnNetwork> own;
        if (c.cut && !own.emplace().Entered())
            GTEST_SKIP() << "cutting a link needs root, for a network namespace of the test's own";
        Meter meter;
        Ser2net server(Ser2net::Mode::kRaw, meter.Terminal());
        ResettingRelay relay(server.Port());
        ChildProcess polling({KORVANE_CLI, "--port", c.cut ? server.Url("tcp") : relay.Url("tcp"),
                              "--repeat", "0", "--interval", "100", "read", "energy"});
        ASSERT_EQ(polling.ReadLine(), "123.45") << polling.Log();
        if (c.cut)
            ASSERT_TRUE(Ip({"link", "set", "lo", "down"}));
        else
            relay.ResetAfter(4);
        // The silence limit and room on a loaded machine.
        EXPECT_EQ(polling.Wait(milliseconds(30000)), c.status) << polling.Log();
        const std::string out = polling.Stdout();
        EXPECT_TRUE(out.ends_with("the port went away (adapter unplugged?)\n")) << out;
        EXPECT_EQ(out.find("bad frame"), std::string::npos) << out;
    }
}

TEST(ModbusTcpGateway, EveryMeterCommandThroughTheGateway) {
    Meter meter;
    ModbusGateway gateway(meter.Terminal());
    RunsEveryMeterCommand(gateway.Url());
    // Raw bytes that make no whole frame never reach the gateway: said at once, not as a
    // wait for a reply that cannot come.
    const std::size_t heard = meter.Log().size();
    const Finished part = RunCli({"--port", gateway.Url(), "send", "2A 04 01 00 00 02"});
    EXPECT_EQ(part.exit_code, 2) << Describe(part);
    EXPECT_NE(part.err.find("passes whole Modbus RTU frames only"), std::string::npos)
        << Describe(part);
    EXPECT_EQ(meter.Log().size(), heard) << meter.Log();
}

TEST(ModbusTcpGateway, TheGatewaysOwnExceptionsAreNotTheMeters) {
    Meter meter({"--address", "1,5"});
    ModbusGateway gateway(meter.Terminal(), {"--units", "1,5,9"});
    struct Case {
        const char* address;
        int exit_code;
        const char* status;
    };
    const Case cases[] = {
        {"5", 0, "\"status\":\"ok\""},
        {"7", 7, "\"status\":\"gateway-path\""},      // not on the gateway's line: 0x0A
        {"9", 8, "\"status\":\"gateway-no-reply\""},  // the meter does not answer: 0x0B
    };
    for (const Case& c : cases) {
        const Finished ran =
            RunCli({"--port", gateway.Url(), "--address", c.address, "--json", "read", "energy"});
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.address << '\n' << Describe(ran);
        EXPECT_NE(ran.out.find(c.status), std::string::npos) << c.address << '\n' << Describe(ran);
    }
    // In words, neither the meter's refusal nor its silence.
    const Finished ran = RunCli({"--port", gateway.Url(), "--address", "9", "read", "energy"});
    EXPECT_NE(ran.err.find("the meter did not answer the gateway: exception code 11"),
              std::string::npos)
        << Describe(ran);
}

TEST(NetworkScan, SweepsTheServersLineOnlyThroughRfc2217) {
    Meter meter({"--line", "2400,O"});
    Ser2net server(Ser2net::Mode::kRfc2217, meter.Terminal());
    const Finished ran = RunCli({"--port", server.Url("rfc2217"), "--parities", "ODD", "scan"});
    EXPECT_EQ(ran.exit_code, 0) << Describe(ran);
    EXPECT_EQ(ran.out, "2400 ODD  meter number 1.\n");
    EXPECT_NE(meter.Log().find("line set to 1200,O"), std::string::npos) << meter.Log();
}

TEST(NetworkScan, ThroughAFixedSpeedServerOnlyTheAddressesAreScanned) {
    Meter meter({"--address", "5"});
    Ser2net raw(Ser2net::Mode::kRaw, meter.Terminal());
    ModbusGateway gateway(meter.Terminal());
    // A name from the file of network ports is its server, as its URL is.
    testsupport::TempDir ports;
    std::ofstream(ports.path() + "/network-ports") << "panel " << gateway.Url() << "\n";
    ::chmod((ports.path() + "/network-ports").c_str(), 0600);
    testsupport::ScopedEnv directory("KORVANE_PORT_DIR", ports.path());
    for (const std::string& url : {raw.Url("tcp"), gateway.Url(), std::string("panel")}) {
        const Finished ran =
            RunCli({"--port", url, "scan", "--addresses", "4:5", "--timeout", "300"});
        EXPECT_EQ(ran.exit_code, 0) << url << '\n' << Describe(ran);
        EXPECT_EQ(ran.out, "9600 NONE  meter number 5.\n") << url;
        EXPECT_NE(ran.err.find("is the server's: no baud rate or parity is tried"),
                  std::string::npos)
            << Describe(ran);
        EXPECT_EQ(ran.err.find("1/9"), std::string::npos) << Describe(ran);
    }
}

TEST(NetworkScan, AGatewaysOwnAnswersEndAScanThatFindsNoMeterWithTheirStatus) {
    Meter meter;  // meter 1
    struct Case {
        const char* units;  // on the gateway's line
        int exit_code;
        const char* status;
        const char* words;
    };
    const Case cases[] = {
        {"9", 7, "\"status\":\"gateway-path\"", "the gateway answered itself: no path"},
        {"4,5", 8, "\"status\":\"gateway-no-reply\"",
         "the gateway answered itself: the meter did not answer the gateway"},
    };
    for (const Case& c : cases) {
        ModbusGateway gateway(meter.Terminal(), {"--units", c.units, "--timeout", "0.1"});
        const Finished ran = RunCli(
            {"--port", gateway.Url(), "--json", "scan", "--addresses", "4:5", "--timeout", "300"});
        EXPECT_EQ(ran.exit_code, c.exit_code) << c.units << '\n' << Describe(ran);
        EXPECT_NE(ran.out.find(c.status), std::string::npos) << Describe(ran);
        EXPECT_NE(ran.err.find(c.words), std::string::npos) << Describe(ran);
    }
}

TEST(NetworkBatch, MovesTheServersLineAndResumesOrRefusesARowAFixedServerCannotFollow) {
    Meter meter({"--line", "9600,N"});
    Ser2net rfc(Ser2net::Mode::kRfc2217, meter.Terminal());
    testsupport::TempDir dir;
    const std::string plan = dir.path() + "/plan.csv", report = dir.path() + "/report.csv";
    std::ofstream(plan) << "port,address,number,baud,parity,cycle\n"
                        << rfc.Url("rfc2217") << ",1,7,2400,ODD,5\n"
                        << "tcp://127.0.0.1:9,1,8,2400,,\n";
    Finished ran = RunCli({"batch", plan, "--report", report});
    EXPECT_EQ(ran.exit_code, 1) << Describe(ran);  // for the refused row
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(",ok,"), std::string::npos) << text;
    EXPECT_NE(text.find("bad-row"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot be changed through it"), std::string::npos) << text;
    // The meter was read back at its new line, which the server's line followed.
    EXPECT_NE(meter.Log().find("line set to 2400,O: read meter number"), std::string::npos)
        << meter.Log();

    // Again: the row reported ok is not run again.
    ran = RunCli({"batch", plan, "--report", report});
    EXPECT_NE(ran.err.find("reported ok before, skipped"), std::string::npos) << Describe(ran);
}

}  // namespace
}  // namespace korvane::nettest
