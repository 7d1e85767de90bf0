// The boxes that what comes in can open ("收到错误帧！", the port gone): one at a time, and
// after it the dialog can be used at once, however fast the line delivers garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {
namespace {

// Holds each box open for a while, as an operator reading it does, with the events that
// come meanwhile handled in the box's own loop, and counts the boxes open at once.
class ReadBoxes {
public:
    explicit ReadBoxes(
        int readMs, std::function<void()> whileOpen = [] {})
        : m_whileOpen(std::move(whileOpen)) {
        dt::SetMessageBoxHook([this, readMs](const dt::MessageBoxRecord& box) {
            texts.push_back(box.text);
            most = std::max(most, ++m_open);
            m_whileOpen();
            Settle(readMs);
            --m_open;
            return true;
        });
    }
    ~ReadBoxes() { dt::SetMessageBoxHook(nullptr); }

    std::vector<std::string> texts;
    int most = 0;

private:
    int m_open = 0;
    std::function<void()> m_whileOpen;
};

class ReceiveBoxes : public DialogTest {};

TEST_F(ReceiveBoxes, ANoisyLineOpensOneBoxAndTheDialogCanBeClosedRightAfterIt) {
    MeterSim meter({"--noise"});
    ReadBoxes read(500);
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        ASSERT_TRUE(WaitFor([&] { return !read.texts.empty(); })) << meter.Log();
        // The operator moves to 关闭 after the box; the line goes on delivering garbage.
        Settle(700);
        EXPECT_EQ(read.texts, std::vector<std::string>{kBadFrame});
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_FALSE(d.m_comm.IsOpen());
        // What came meanwhile is in the monitor's rows.
        EXPECT_GE(d.m_dlgMonitor.Log().size(), 4u);
        // A command of the operator's own is answered with a box again.
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return read.texts.size() >= 2; })) << meter.Log();
        Settle(700);
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_FALSE(d.m_comm.IsOpen());
    });
    EXPECT_EQ(read.texts, (std::vector<std::string>{kBadFrame, kBadFrame}));
    EXPECT_EQ(read.most, 1);
}

TEST_F(ReceiveBoxes, APortLostWhileABadFrameBoxIsOpenIsToldAfterIt) {
    MeterSim meter({"--bad-crc"});
    bool stopped = false;
    ReadBoxes read(1000, [&] {
        if (!std::exchange(stopped, true))
            meter.Stop();
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); })) << meter.Log();
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
    });
    EXPECT_EQ(read.texts, (std::vector<std::string>{kBadFrame, kPortGone}));
    EXPECT_EQ(read.most, 1);
}

}  // namespace
}  // namespace korvane::e2e
