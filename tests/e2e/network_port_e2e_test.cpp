// A network port named in the port directory's file, in the dialog: listed after the
// pseudo-terminals with its address as the tool tip, and a meter read through it (ser2net
// serving the simulated meter's terminal).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform/comm/port_list.h"
#include "tests/net/net_test_support.h"

namespace korvane::e2e {
namespace {

using korvane::uitest::Pty;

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
                        << "panel-3 tcp://127.0.0.1:9\n";  // the name is taken: the first holds
    ::chmod(file.c_str(), 0600);
    Run([&](CKorvaneDlg& d) {
        EXPECT_EQ(dt::DropDown(*d.GetDlgItem(IDC_PORT)),
                  (std::vector<std::string>{"z-meter", "panel-3"}));
        EXPECT_EQ(dt::ItemToolTip(*d.GetDlgItem(IDC_PORT), 1), server.Url("tcp"));
        ASSERT_TRUE(Choose(d, IDC_PORT, "panel-3"));
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(d.m_comm.IsOpen()) << (boxes.Texts().empty() ? "" : boxes.Texts()[0]);
        Press(d, IDC_READ_ENERGY);
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; }))
            << Text(d, IDC_ENERGY);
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
