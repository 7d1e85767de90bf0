// The port list as the operator meets it: read again when it drops down, a meter started
// after the tool, a meter that ended or was killed with its link left behind, and the
// terminal's settings after the port is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/common/reused_terminal.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using korvane::uitest::Pty;

class PortList : public DialogTest {
protected:
    static std::string Chosen(CKorvaneDlg& d) {
        CComboBox& ports = Combo(d, IDC_PORT);
        CString text;
        if (ports.GetCurSel() != CB_ERR)
            ports.GetLBText(ports.GetCurSel(), text);
        return text.str();
    }
    static std::vector<std::string> DropDown(CKorvaneDlg& d) {
        return dt::DropDown(*d.GetDlgItem(IDC_PORT));
    }
    std::string LinkPath(const std::string& name) const { return ports.portDir() + "/" + name; }
};

// A terminal's settings, compared field by field.
class Settings {
public:
    explicit Settings(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    explicit Settings(int fd) : m_fd(::dup(fd)) {}
    ~Settings() { ::close(m_fd); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::string Now() const {
        termios t{};
        if (::tcgetattr(m_fd, &t) != 0)
            return "unreadable";
        std::string text = std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " +
                           std::to_string(t.c_cflag) + " " + std::to_string(t.c_lflag);
        for (cc_t c : t.c_cc)
            text.append(" ").append(std::to_string(c));
        return text;
    }

private:
    int m_fd;
};

TEST_F(PortList, IsReadAgainAsItDropsDownAndKeepsTheChoiceByName) {
    Pty first, second, third;
    ports.LinkPort("b-meter", first.Path());
    Run([&](CKorvaneDlg& d) {
        EXPECT_EQ(Chosen(d), "b-meter");
        // A meter and a USB adapter come; the choice stays where it was.
        ports.LinkPort("a-meter", second.Path());
        ports.AddUsbAdapter("ttyUSB0", "FTDI", "FT232R USB UART", "A10K5ZQ");
        EXPECT_EQ(DropDown(d), (std::vector<std::string>{"a-meter", "b-meter", "/dev/ttyUSB0"}));
        EXPECT_EQ(Chosen(d), "b-meter");
        // The adapter tells two identical ones apart; a virtual port has nothing to tell.
        EXPECT_EQ(dt::ItemToolTip(*d.GetDlgItem(IDC_PORT), 2),
                  "制造商：FTDI\n产品：FT232R USB UART\n序列号：A10K5ZQ");
        EXPECT_EQ(dt::ItemToolTip(*d.GetDlgItem(IDC_PORT), 0), "");

        // The chosen port goes: no other port takes its place.
        fs::remove(LinkPath("b-meter"));
        EXPECT_EQ(DropDown(d), (std::vector<std::string>{"a-meter", "/dev/ttyUSB0"}));
        EXPECT_EQ(Chosen(d), "");

        // While a port is open the list stays as it is.
        ASSERT_TRUE(Choose(d, IDC_PORT, "a-meter"));
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(d.m_comm.IsOpen());
        ports.LinkPort("c-meter", third.Path());
        EXPECT_EQ(DropDown(d), (std::vector<std::string>{"a-meter", "/dev/ttyUSB0"}));
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_EQ(DropDown(d), (std::vector<std::string>{"a-meter", "c-meter", "/dev/ttyUSB0"}));
        EXPECT_EQ(Chosen(d), "a-meter");
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

TEST_F(PortList, AMeterStartedAfterTheToolShowsUpWhenTheListDropsDownAndAnswers) {
    Run([&](CKorvaneDlg& d) {
        EXPECT_EQ(Combo(d, IDC_PORT).GetCount(), 0);
        MeterSim meter({"--name", "late-meter", "--rate", "0"});
        EXPECT_EQ(DropDown(d), std::vector<std::string>{"late-meter"});
        ASSERT_TRUE(Choose(d, IDC_PORT, "late-meter"));
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(d.m_comm.IsOpen());
        Press(d, IDC_READ_ENERGY);
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; }))
            << Text(d, IDC_ENERGY) << "\n"
            << meter.Log();
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"没有串口!!!"});
}

// The list was read while the meter ran; then it ended. Ended normally, it took its link
// with it. Killed, it left the link behind, and its terminal number went to another
// program's terminal: "打开" must not open that terminal nor touch its settings.
TEST_F(PortList, AMeterThatEndedIsNotOpenedThroughItsOldLink) {
    std::unique_ptr<MeterSim> meter =
        std::make_unique<MeterSim>(std::vector<std::string>{"--name", "meter", "--rate", "0"});
    Run([&](CKorvaneDlg& d) {
        ASSERT_EQ(Chosen(d), "meter");
        meter->Stop();
        EXPECT_FALSE(fs::exists(fs::symlink_status(LinkPath("meter"))));
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_FALSE(d.m_comm.IsOpen());

        testsupport::ReusedTerminal other([&] {
            // A try before this one, whose terminal number another program took first, left
            // its link behind; in this test's own port directory it is nobody else's, and a
            // simulator may refuse a name whose link it cannot tell from a live one.
            std::error_code ignored;
            fs::remove(LinkPath("meter"), ignored);
            meter = std::make_unique<MeterSim>(
                std::vector<std::string>{"--name", "meter", "--rate", "0"});
            const std::string number = meter->path();
            meter->Stop(SIGKILL);
            struct stat link {};
            if (::lstat(LinkPath("meter").c_str(), &link) != 0)
                return testsupport::LeftBehind{};
            return testsupport::LeftBehind{number, link.st_ctim};
        });
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(fs::read_symlink(LinkPath("meter")), other.path());
        const Settings settings(other.slave());
        const std::string before = settings.Now();
        ASSERT_EQ(Chosen(d), "meter");
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_FALSE(d.m_comm.IsOpen());
        EXPECT_EQ(settings.Now(), before);

        // Started again under the same name, the meter is opened and answers.
        meter =
            std::make_unique<MeterSim>(std::vector<std::string>{"--name", "meter", "--rate", "0"});
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(d.m_comm.IsOpen());
        Press(d, IDC_READ_ENERGY);
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; }))
            << Text(d, IDC_ENERGY) << "\n"
            << meter->Log();
    });
    const std::string gone = "打开串口失败\n设备不存在：适配器是否已插好？";
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{gone, gone}));
}

TEST_F(PortList, ClosingPutsTheTerminalsSettingsBack) {
    Pty line;  // a new terminal: cooked, with echo
    ports.LinkPort("line", line.Path());
    const Settings settings(line.Path());
    const std::string before = settings.Now();
    Run([&](CKorvaneDlg& d) {
        Choose(d, IDC_PARITY, "EVEN");
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(d.m_comm.IsOpen());
        EXPECT_NE(settings.Now(), before);  // raw, 9600 8E1 while open
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_EQ(settings.Now(), before);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::e2e
