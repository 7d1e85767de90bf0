// A network port's connect in the dialog runs beside the window: the window keeps working
// while the server is reached, 关闭, Esc, Enter and the close box give a connect up at
// once, and a connect that fails by itself says why, once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "meter/meter_commands.h"
#include "tests/net/net_test_support.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;
using Clock = std::chrono::steady_clock;

class NetworkConnect : public DialogTest {
protected:
    // Names the servers in the port directory's file, so the dialog lists them.
    void Name(const std::vector<std::pair<std::string, std::string>>& named) {
        const std::string file = ports.portDir() + "/network-ports";
        std::ofstream out(file);
        for (const auto& [name, url] : named)
            out << name << " " << url << "\n";
        out.close();
        ::chmod(file.c_str(), 0600);
    }

    // Chooses the port and presses 打开; true when the dialog then shows it connecting:
    // 关闭 to press, the line's lists disabled, 发送 not yet, no box.
    bool StartConnect(CKorvaneDlg& d, const std::string& port) {
        if (!Choose(d, IDC_PORT, port))
            return false;
        const std::size_t told = boxes.boxes.size();
        Press(d, IDC_OPEN_CLOSE);
        return Text(d, IDC_OPEN_CLOSE) == "关闭" && !d.GetDlgItem(IDC_PORT)->IsWindowEnabled() &&
               !d.GetDlgItem(IDC_BAUD_RATE)->IsWindowEnabled() &&
               !d.GetDlgItem(IDC_SEND)->IsWindowEnabled() && !d.PortOpen() &&
               boxes.boxes.size() == told;
    }
};

// Neither a server that does not answer the connect, nor one that takes it and then says
// nothing to RFC 2217's offer, holds the window, and 关闭 ends each at once, without a box.
TEST_F(NetworkConnect, WhileItConnectsTheWindowWorksAndCloseGivesItUpThenAnotherOpens) {
    nettest::SilentListener unanswered;
    ASSERT_TRUE(unanswered.Fill());
    nettest::SilentListener silent;
    nettest::Meter meter;
    nettest::Ser2net server(nettest::Ser2net::Mode::kRaw, meter.Terminal());
    Name({{"unanswered", unanswered.Url("tcp")},
          {"silent", silent.Url("rfc2217")},
          {"live", server.Url("tcp")}});
    Run([&](CKorvaneDlg& d) {
        for (const char* stuck : {"unanswered", "silent"}) {
            SCOPED_TRACE(stuck);
            ASSERT_TRUE(StartConnect(d, stuck)) << Text(d, IDC_OPEN_CLOSE);
            // The window goes on handling events, and the connect goes on.
            Settle(300);
            EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "关闭");
            EXPECT_FALSE(d.PortOpen());
            Press(d, IDC_READ_ENERGY);  // no port to send on yet
            const auto pressed = Clock::now();
            Press(d, IDC_OPEN_CLOSE);
            // Long before the connect's 3 s.
            EXPECT_LT(Clock::now() - pressed, std::chrono::milliseconds(2000));
            EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
            EXPECT_TRUE(d.GetDlgItem(IDC_PORT)->IsWindowEnabled());
            EXPECT_FALSE(d.GetDlgItem(IDC_SEND)->IsWindowEnabled());
            EXPECT_FALSE(d.m_comm.IsOpen());

            // At once the port list works again and another port opens and reads the meter.
            ASSERT_TRUE(Choose(d, IDC_PORT, "live"));
            Press(d, IDC_OPEN_CLOSE);
            ASSERT_TRUE(WaitFor([&] { return d.PortOpen(); }))
                << (boxes.Texts().empty() ? "" : boxes.Texts().back());
            EXPECT_TRUE(d.GetDlgItem(IDC_SEND)->IsWindowEnabled());
            RunStep(d, {"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
                    [&] { return meter.Log(); });
            Press(d, IDC_OPEN_CLOSE);
            EXPECT_FALSE(d.m_comm.IsOpen());
        }
        // What the connects given up would have said by themselves never comes.
        Settle(1200);
        const std::vector<std::string> told = {kOpenPortFirst, kOpenPortFirst};
        EXPECT_EQ(boxes.Texts(), told);
    });
}

TEST_F(NetworkConnect, EscapeEnterOrTheCloseBoxWhileItConnectsEndTheDialogAtOnce) {
    nettest::SilentListener unanswered;
    ASSERT_TRUE(unanswered.Fill());
    Name({{"unanswered", unanswered.Url("tcp")}});
    struct Case {
        const char* name;
        std::function<void(CKorvaneDlg&)> end;
        INT_PTR result;
    };
    const Case cases[] = {
        {"Escape", [](CKorvaneDlg& d) { dt::PressKey(d, dt::Key::Escape); }, IDCANCEL},
        {"Enter", [](CKorvaneDlg& d) { dt::PressKey(d, dt::Key::Enter); }, IDOK},
        {"close box", [](CKorvaneDlg& d) { dt::CloseBox(d); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKorvaneDlg d;
        Clock::duration ending{};
        script.actions[IDD_KORVANE_DIALOG] = [&](CDialog& shown) {
            auto& main = static_cast<CKorvaneDlg&>(shown);
            ASSERT_TRUE(StartConnect(main, "unanswered"));
            const auto pressed = Clock::now();
            c.end(main);
            ending = Clock::now() - pressed;
        };
        EXPECT_EQ(d.DoModal(), c.result);
        EXPECT_LT(ending, std::chrono::milliseconds(2000));
        EXPECT_FALSE(d.m_comm.IsOpen());
    }
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts()[0];
}

TEST_F(NetworkConnect, AConnectThatFailsByItselfSaysWhyOnceAndTheDialogIsClosed) {
    nettest::SilentListener unanswered;
    ASSERT_TRUE(unanswered.Fill());
    const std::string refusedAt = "127.0.0.1:" + std::to_string(nettest::FreeTcpPort());
    const std::string unansweredUrl = unanswered.Url("tcp");
    const std::string unansweredAt = unansweredUrl.substr(unansweredUrl.find("//") + 2);
    Name({{"refused", "tcp://" + refusedAt}, {"unanswered", unansweredUrl}});
    struct Case {
        const char* port;
        std::string cause;
    };
    const Case cases[] = {
        {"refused", refusedAt + " refused the connection"},
        {"unanswered", "no answer from " + unansweredAt + " within 3 s"},
    };
    Run([&](CKorvaneDlg& d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.port);
            boxes.boxes.clear();
            ASSERT_TRUE(StartConnect(d, c.port));
            ASSERT_TRUE(WaitFor([&] { return !boxes.boxes.empty(); }));
            Settle(300);
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.Texts()[0].rfind("打开串口失败\n", 0), 0u) << boxes.Texts()[0];
            EXPECT_NE(boxes.Texts()[0].find(c.cause), std::string::npos) << boxes.Texts()[0];
            EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
            EXPECT_TRUE(d.GetDlgItem(IDC_PORT)->IsWindowEnabled());
            EXPECT_FALSE(d.GetDlgItem(IDC_SEND)->IsWindowEnabled());
        }
    });
}

}  // namespace
}  // namespace korvane::e2e
