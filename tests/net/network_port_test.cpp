/*
 * Checks how network port names are recognised, split into scheme, host and port, and resolved. A
 * table runs each name through IsNetworkPortName and then ParseNetworkPort, which gives either the
 * parts or a reason. ReachOf is then asked what a name means for line settings, and ResolvePort is
 * tried with a good and a bad URL. The cause of a refusal is read from LastPortOpenFailure, so it
 * must be read before another open or resolve.
 */
#include "platform/comm/net/network_port.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/comm/port_list.h"
#include "platform/comm/port_open.h"

namespace korvane::platform {
namespace {

TEST(NetworkPortName, ParsesEveryTransportsAddressOrSaysWhatIsWrong) {
    struct Case {
        const char* name;
        const char* scheme;  // null: refused
        const char* host;
        int port;
        const char* why;  // part of the reason when refused
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:4001", "tcp", "127.0.0.1", 4001, nullptr},
        {"rfc2217://moxa.local:950/", "rfc2217", "moxa.local", 950, nullptr},
        {"modbus-tcp://10.0.0.7", "modbus-tcp", "10.0.0.7", 502, nullptr},
        {"modbus-tcp://[fe80::1]:1502", "modbus-tcp", "fe80::1", 1502, nullptr},
        {"modbus-tcp://[::1]", "modbus-tcp", "::1", 502, nullptr},
        {"RFC2217://Moxa.local:950", "rfc2217", "Moxa.local", 950, nullptr},
        {"tcp://127.0.0.1", nullptr, nullptr, 0, "needs a port number"},
        {"tcp://127.0.0.1:", nullptr, nullptr, 0, "missing"},
        {"tcp://127.0.0.1:0", nullptr, nullptr, 0, "not 1 to 65535"},
        {"tcp://127.0.0.1:65536", nullptr, nullptr, 0, "not 1 to 65535"},
        {"tcp://127.0.0.1:4x", nullptr, nullptr, 0, "not 1 to 65535"},
        {"tcp://:4001", nullptr, nullptr, 0, "HOST"},
        {"tcp://a/b:4001", nullptr, nullptr, 0, "HOST"},
        {"tcp://a\x1b[2Jb:4001", nullptr, nullptr, 0, "HOST"},
        {"tcp://a\x7f:4001", nullptr, nullptr, 0, "HOST"},
        {"modbus-tcp://[::1", nullptr, nullptr, 0, "closing"},
        {"telnet://127.0.0.1:23", nullptr, nullptr, 0, "known: tcp://, rfc2217://, modbus-tcp://"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(IsNetworkPortName(c.name)) << c.name;
        std::string why;
        const auto port = ParseNetworkPort(c.name, &why);
        // Ends the test on a mismatch, because the checks below would otherwise use the null
        // fields of the row.
        ASSERT_EQ(port.has_value(), c.scheme != nullptr) << c.name << ": " << why;
        if (port) {
            EXPECT_EQ(port->transport->scheme, c.scheme) << c.name;
            EXPECT_EQ(port->address.host, c.host) << c.name;
            EXPECT_EQ(port->address.port, c.port) << c.name;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        }
    }
    // One slash after the colon, or no scheme before it, leaves the name a path.
    for (const char* path : {"/dev/ttyUSB0", "meter", "./tcp:/x", "C:/x", "://x"})
        EXPECT_FALSE(IsNetworkPortName(path)) << path;
}

TEST(NetworkPortName, TellsWhetherTheLineSettingsReachTheLine) {
    EXPECT_EQ(ReachOf("rfc2217://h:1").sets_line, true);
    EXPECT_EQ(ReachOf("tcp://h:1").sets_line, false);
    EXPECT_EQ(ReachOf("modbus-tcp://h").sets_line, false);
    EXPECT_TRUE(ReachOf("tcp://h:1").network);
    EXPECT_FALSE(ReachOf("/dev/ttyUSB0").network);
    EXPECT_TRUE(ReachOf("/dev/ttyUSB0").sets_line);
}

TEST(NetworkPortName, IsResolvedBeforeThePathRuleAndChecked) {
    std::string error;
    EXPECT_EQ(ResolvePort("rfc2217://127.0.0.1:7000", &error), "rfc2217://127.0.0.1:7000");
    EXPECT_FALSE(ResolvePort("rfc2217://127.0.0.1", &error));
    EXPECT_NE(error.find("needs a port number"), std::string::npos) << error;
    // A malformed URL counts as a port that does not exist.
    EXPECT_EQ(LastPortOpenFailure().cause, PortOpenCause::kNoSuchPort);
}

}  // namespace
}  // namespace korvane::platform
