// A network port that loses its connection while the dialog has it open, in each way a
// field loses one: the server killed, the server ending its connections, a reset in the
// middle of a reply. Through each transport (ser2net raw and RFC 2217, the test's Modbus
// TCP gateway), with the monitor polling or without: one box says the port is gone, the
// dialog is closed again, the monitor has the loss, and once the server is back 打开
// reaches the meter again. While the server is away, 打开 says why it fails. A link cut
// without a word from either end (a cable pulled) is a loss too, found within its limit.
//
// The open of a network port may complete after 打开 returns: the tests wait for what
// shows (发送 enabled, a box) rather than for the call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "meter/meter_commands.h"
#include "tests/e2e/e2e_support.h"
#include "tests/net/net_test_support.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;

enum class Server { kRaw, kRfc2217, kGateway };
enum class Loss { kKilled, kEnded, kReset };

struct LossCase {
    const char* name;
    Server server;
    Loss loss;
    bool polling;  // the monitor open and 重复 running when the connection goes
};

void PrintTo(const LossCase& c, std::ostream* out) {
    *out << c.name;
}

const CommandStep kReadEnergy = {"read energy",  {},         IDC_READ_ENERGY,
                                 MC_READ_ENERGY, IDC_ENERGY, "123.45"};
constexpr const char* kPortName = "panel-3";

// The server of a case, which can go and come back at its port.
class Served {
public:
    Served(Server kind, std::string terminal) : m_kind(kind), m_terminal(std::move(terminal)) {
        Start();
    }
    void Start() {
        if (m_kind == Server::kGateway) {
            m_gateway = std::make_unique<nettest::ModbusGateway>(
                m_terminal, std::vector<std::string>{}, m_port);
            m_port = m_gateway->Port();
        } else {
            m_ser2net = std::make_unique<nettest::Ser2net>(m_kind == Server::kRaw
                                                               ? nettest::Ser2net::Mode::kRaw
                                                               : nettest::Ser2net::Mode::kRfc2217,
                                                           m_terminal, m_port);
            m_port = m_ser2net->Port();
        }
        m_hold.reset();
    }
    void Stop(int signal) {
        if (m_gateway)
            m_gateway->Stop(signal);
        if (m_ser2net)
            m_ser2net->Stop(signal);
        m_gateway.reset();
        m_ser2net.reset();
        // Until it is back, no other test's server is given the port.
        m_hold.emplace(m_port);
    }
    int Port() const { return m_port; }
    std::string Url() const {
        return std::string(Scheme()) + "://127.0.0.1:" + std::to_string(m_port);
    }
    const char* Scheme() const {
        switch (m_kind) {
            case Server::kRaw:
                return "tcp";
            case Server::kRfc2217:
                return "rfc2217";
            case Server::kGateway:
                break;
        }
        return "modbus-tcp";
    }

private:
    Server m_kind;
    std::string m_terminal;
    int m_port = 0;
    std::unique_ptr<nettest::Ser2net> m_ser2net;
    std::unique_ptr<nettest::ModbusGateway> m_gateway;
    std::optional<nettest::PortHold> m_hold;
};

std::size_t RowsMeaning(const CTrafficMonitorDlg& monitor, const std::string& meaning) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < monitor.Log().size(); ++i)
        count += monitor.Log().Row(i).meaning == meaning;
    return count;
}

std::string LastRows(const CTrafficMonitorDlg& monitor, std::size_t count) {
    std::string text;
    const std::size_t size = monitor.Log().size();
    for (std::size_t i = size > count ? size - count : 0; i < size; ++i)
        text += monitor.Log().Row(i).meaning + "\n";
    return text;
}

class NetworkPortTest : public DialogTest {
protected:
    // Names the port in the port directory's file, before the dialog lists it.
    void Name(const std::string& url) {
        const std::string file = ports.portDir() + "/network-ports";
        std::ofstream(file) << kPortName << ' ' << url << '\n';
        ::chmod(file.c_str(), 0600);
    }
    // The box of an open that nothing at port answers.
    static std::string Refused(int port) {
        return "打开串口失败\n网络端口连接失败：127.0.0.1:" + std::to_string(port) +
               " refused the connection (nothing listens there)";
    }
    // Chooses the port, presses 打开 and waits until it is open (发送 enabled) or a box
    // has said why not; true when open.
    bool OpenNamed(CKorvaneDlg& d) {
        const std::size_t before = boxes.boxes.size();
        if (!Choose(d, IDC_PORT, kPortName))
            return false;
        Press(d, IDC_OPEN_CLOSE);
        // Generous: a loaded machine, and the open's own 3 s connect time-out.
        WaitFor([&] { return IsOpen(d) || boxes.boxes.size() > before; }, 3 * kWaitMs);
        return IsOpen(d);
    }
    static bool IsOpen(CKorvaneDlg& d) { return d.GetDlgItem(IDC_SEND)->IsWindowEnabled(); }
    static void ExpectClosedState(CKorvaneDlg& d) {
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
        for (int id : {IDC_PORT, IDC_BAUD_RATE, IDC_PARITY})
            EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_FALSE(IsOpen(d));
    }
};

class NetworkLoss : public NetworkPortTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(NetworkLoss, IsOnePortGoneBoxAndTheNextOpenReachesTheMeter) {
    const LossCase& c = GetParam();
    nettest::Meter meter;
    Served served(c.server, meter.Terminal());
    std::optional<nettest::ResettingRelay> relay;
    if (c.loss == Loss::kReset)
        relay.emplace(served.Port());
    const std::string url = relay ? relay->Url(served.Scheme()) : served.Url();
    Name(url);
    const std::string refused = Refused(served.Port());

    Run([&](CKorvaneDlg& d) {
        CTrafficMonitorDlg& monitor = d.m_dlgMonitor;
        ASSERT_TRUE(OpenNamed(d)) << url << '\n' << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
        if (c.polling) {
            dt::PressCtrlKey(d, 'M');
            ASSERT_TRUE(monitor.IsWindowVisible());
            Press(monitor, IDC_TRAFFIC_REPEAT);
            ASSERT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
            ASSERT_TRUE(WaitFor([&] { return RowsMeaning(monitor, "123.45") >= 2; }))
                << LastRows(monitor, 10);
        }

        switch (c.loss) {
            case Loss::kKilled:
                served.Stop(SIGKILL);
                break;
            case Loss::kEnded:
                served.Stop(SIGTERM);
                break;
            case Loss::kReset:
                relay->ResetAfter(4);
                if (!c.polling)
                    Press(d, IDC_READ_ENERGY);
                break;
        }
        ASSERT_TRUE(WaitFor([&] { return !IsOpen(d) && Text(d, IDC_OPEN_CLOSE) == "打开"; }))
            << "the port stays open";
        Settle(500);  // room for a second box, which must not come
        ExpectClosedState(d);
        // What came of a cut reply is shown, and is no bad frame of the meter's; through the
        // gateway a cut answer holds nothing of the line's.
        if (c.loss == Loss::kReset && c.server != Server::kGateway) {
            EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), "01 04 04 42 ");
        }
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
        EXPECT_EQ(RowsMeaning(monitor, "串口已断开"), 1u) << LastRows(monitor, 10);
        EXPECT_EQ(LastRows(monitor, 2), "串口已断开\n关闭\n");
        if (c.polling) {
            EXPECT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "重复");
        }
        if (relay) {
            EXPECT_EQ(relay->Resets(), 1);
        }

        if (c.loss != Loss::kReset) {
            // Nothing listens now: the open fails, saying so once, and the dialog stays closed.
            const std::size_t rows = monitor.Log().size();
            EXPECT_FALSE(OpenNamed(d));
            Settle(300);
            ExpectClosedState(d);
            EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{kPortGone, refused}));
            EXPECT_EQ(monitor.Log().size(), rows) << LastRows(monitor, 3);
            served.Start();
        }
        // Back: 打开 connects again and the meter reads as before.
        ASSERT_TRUE(OpenNamed(d)) << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
        Press(d, IDC_OPEN_CLOSE);
        ExpectClosedState(d);
    });
    const std::vector<std::string> expected = c.loss == Loss::kReset
                                                  ? std::vector<std::string>{kPortGone}
                                                  : std::vector<std::string>{kPortGone, refused};
    EXPECT_EQ(boxes.Texts(), expected);
}

// clang-format off
const LossCase kLossCases[] = {
    {"RawServerKilled",            Server::kRaw,     Loss::kKilled, false},
    {"RawServerEndsPolling",       Server::kRaw,     Loss::kEnded,  true},
    {"RawResetMidReply",           Server::kRaw,     Loss::kReset,  false},
    {"Rfc2217ServerKilledPolling", Server::kRfc2217, Loss::kKilled, true},
    {"Rfc2217ServerEnds",          Server::kRfc2217, Loss::kEnded,  false},
    {"Rfc2217ResetPolling",        Server::kRfc2217, Loss::kReset,  true},
    {"GatewayKilled",              Server::kGateway, Loss::kKilled, false},
    {"GatewayEndsPolling",         Server::kGateway, Loss::kEnded,  true},
    {"GatewayResetMidReply",       Server::kGateway, Loss::kReset,  false},
    {"GatewayResetPolling",        Server::kGateway, Loss::kReset,  true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EveryTransport, NetworkLoss, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                             return std::string(info.param.name);
                         });

class ServerGoneWhileClosed : public NetworkPortTest,
                              public ::testing::WithParamInterface<Server> {};

TEST_P(ServerGoneWhileClosed, IsToldByTheNextOpenAloneAndTheOpenAfterItsReturnReachesTheMeter) {
    nettest::Meter meter;
    Served served(GetParam(), meter.Terminal());
    Name(served.Url());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenNamed(d)) << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
        Press(d, IDC_OPEN_CLOSE);
        ExpectClosedState(d);
        served.Stop(SIGKILL);
        Settle(500);  // a closed port tells nothing of its server
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});

        EXPECT_FALSE(OpenNamed(d));
        Settle(300);
        ExpectClosedState(d);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{Refused(served.Port())});
        served.Start();
        ASSERT_TRUE(OpenNamed(d)) << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{Refused(served.Port())});
    EXPECT_EQ(RowsMeaning(dialog->m_dlgMonitor, "串口已断开"), 0u);
}

std::string ServerName(const ::testing::TestParamInfo<Server>& info) {
    const char* const names[] = {"Raw", "Rfc2217", "Gateway"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, ServerGoneWhileClosed,
                         ::testing::Values(Server::kRaw, Server::kRfc2217, Server::kGateway),
                         ServerName);

class LinkCut : public NetworkPortTest, public ::testing::WithParamInterface<bool> {};

// Neither end closes: what is sent goes unanswered, an idle link hears nothing.
TEST_P(LinkCut, WithoutAWordFromTheServerIsAPortGoneWithinTheSilenceLimit) {
    const nettest::OwnNetwork own;
    if (!own.Entered())
        GTEST_SKIP() << "cutting a link needs root, for a network namespace of the test's own";
    const bool polling = GetParam();
    nettest::Meter meter;
    Served served(Server::kRaw, meter.Terminal());
    Name(served.Url());
    Run([&](CKorvaneDlg& d) {
        CTrafficMonitorDlg& monitor = d.m_dlgMonitor;
        ASSERT_TRUE(OpenNamed(d)) << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
        if (polling) {
            dt::PressCtrlKey(d, 'M');
            Press(monitor, IDC_TRAFFIC_REPEAT);
            ASSERT_EQ(Text(monitor, IDC_TRAFFIC_REPEAT), "停止");
        }
        ASSERT_TRUE(nettest::Ip({"link", "set", "lo", "down"}));
        // The limit and room on a loaded machine.
        ASSERT_TRUE(WaitFor([&] { return !IsOpen(d); }, 3 * kWaitMs)) << LastRows(monitor, 5);
        Settle(500);
        ExpectClosedState(d);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
        EXPECT_EQ(RowsMeaning(monitor, "串口已断开"), 1u) << LastRows(monitor, 10);

        // The link back; the server, which never heard of the loss either, started again.
        ASSERT_TRUE(nettest::Ip({"link", "set", "lo", "up"}));
        served.Stop(SIGKILL);
        served.Start();
        ASSERT_TRUE(OpenNamed(d)) << ::testing::PrintToString(boxes.Texts());
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter.Log(); }));
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
}

INSTANTIATE_TEST_SUITE_P(IdleOrPolling, LinkCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Polling" : "Idle");
                         });

}  // namespace
}  // namespace korvane::e2e
