// A network port named in the port directory's file, in the dialog: listed after the
// pseudo-terminals with its address as the tool tip, and a meter read through it (ser2net
// serving the simulated meter's terminal), every button that keeps the meter's line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "meter/meter_commands.h"
#include "platform/comm/port_list.h"
#include "tests/net/net_test_support.h"

namespace korvane::e2e {
namespace {

using korvane::uitest::Pty;
using namespace korvane::meter;

class NetworkPortList : public DialogTest {};

TEST_F(NetworkPortList, ANamedServerIsListedAfterTheTerminalsAndReadsTheMeter) {
    nettest::Meter meter;
    nettest::Ser2net server(nettest::Ser2net::Mode::kRaw, meter.Terminal());
    Pty terminal;
    ports.LinkPort("z-meter", terminal.Path());
    const std::string file = ports.portDir() + "/network-ports";
    std::ofstream(file) << "# the panel's server\n"
                        << "panel-3  " << server.Url("tcp") << "\n"
                        << "no-address\n"
                        << "bad-scheme telnet://127.0.0.1:23\n"
                        << "panel-3 tcp://127.0.0.1:9\n"   // the name is taken: the first holds
                        << "z-meter tcp://127.0.0.1:7\n";  // the terminal's: the link holds
    ::chmod(file.c_str(), 0600);
    Run([&](CKorvaneDlg& d) {
        EXPECT_EQ(dt::DropDown(*d.GetDlgItem(IDC_PORT)),
                  (std::vector<std::string>{"z-meter", "panel-3"}));
        EXPECT_EQ(dt::ItemToolTip(*d.GetDlgItem(IDC_PORT), 1), server.Url("tcp"));
        EXPECT_EQ(dt::ItemToolTip(*d.GetDlgItem(IDC_PORT), 0), "");
        ASSERT_TRUE(Choose(d, IDC_PORT, "panel-3"));
        Press(d, IDC_OPEN_CLOSE);
        // A network port connects beside the window.
        ASSERT_TRUE(WaitFor([&] { return d.PortOpen(); }))
            << (boxes.Texts().empty() ? "" : boxes.Texts()[0]);
        // Every button that keeps the meter's line (a raw server's line keeps its own).
        // clang-format off
        const CommandStep steps[] = {
            {"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
            {"read meter number", {}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER,
             IDC_METER_NUMBER, "1."},
            {"set meter number 5", {{IDC_ADDRESS, "1"}, {IDC_NEW_METER_NUMBER, "5"}},
             IDC_SET_METER_NUMBER, MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, kSuccessText},
            {"read baud rate", {{IDC_ADDRESS, "5"}}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE,
             IDC_BAUD_RATE_RESULT, "9600."},
            {"read parity", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "NONE"},
            {"set cycle time 12", {{IDC_NEW_CYCLE_TIME, "12"}}, IDC_SET_CYCLE_TIME,
             MC_SET_CYCLE_TIME, IDC_SET_CYCLE_TIME_STATUS, kSuccessText},
            {"read cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME,
             IDC_CYCLE_TIME_RESULT, "12."},
            {"trip relay", {}, IDC_RELAY_TRIP, MC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS, kSuccessText},
            {"close relay", {}, IDC_RELAY_CLOSE, MC_RELAY_CLOSE, IDC_RELAY_CLOSE_STATUS,
             kSuccessText},
            {"clear energy", {}, IDC_CLEAR_ENERGY, MC_CLEAR_ENERGY, IDC_CLEAR_STATUS, kSuccessText},
            {"read cleared energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "0."},
        };
        // clang-format on
        for (const CommandStep& step : steps) {
            SCOPED_TRACE(step.name);
            RunStep(d, step, [&] { return meter.Log(); });
        }
        // The server goes: the port is gone, said once, as an unplugged adapter.
        server.Stop();
        EXPECT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); }));
        Settle(300);
        const std::vector<std::string> texts = boxes.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(kPortGone)), 1);
    });

    // A file that others may write is not the user's own list.
    ::chmod(file.c_str(), 0622);
    const platform::PortList list = platform::ListPorts();
    ASSERT_EQ(list.ports.size(), 1u);
    EXPECT_EQ(list.ports[0].name, "z-meter");
}

}  // namespace
}  // namespace korvane::e2e
