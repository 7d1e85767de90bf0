// The simulated meter goes away while the port is open, as an adapter that is pulled: one
// box says so, the port closes, nothing received is lost, and the meter that comes back
// under the same name is used without restarting the tool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meter/hex_text.h"
#include "meter/meter_commands.h"
#include "tests/common/thread_wakeups.h"
#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;

const CommandStep kReadEnergy = {"read energy",  {},         IDC_READ_ENERGY,
                                 MC_READ_ENERGY, IDC_ENERGY, "123.45"};

std::vector<std::string> Meter() {
    return {"--energy", "123.45", "--rate", "0", "--name", "unplugged"};
}

class Unplug : public DialogTest {};

TEST_F(Unplug, OneBoxClosesThePortKeepsWhatCameAndTheMeterIsUsedAgainWhenItComesBack) {
    auto meter = std::make_unique<MeterSim>(Meter());
    struct UnderTheBox {
        bool portOpen = false;
        long wakeUps = -1;
    } under;
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        boxes.boxes.push_back(box);
        if (box.text == kPortGone && boxes.boxes.size() == 1) {
            under.portOpen = dialog->m_comm.IsOpen();
            // The engine's threads wait for the close; polling would wake them about 100
            // times a second.
            const long before = testsupport::OtherThreadsWakeUps();
            Settle(1000);
            under.wakeUps = testsupport::OtherThreadsWakeUps() - before;
        }
        return true;
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter->path()));
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter->Log(); }));
        const std::string replyHex = Text(d, IDC_RECEIVE_TEXT);

        // A reply already taken from the line but not yet handed to the dialog when the
        // line goes: the dialog must still decode and show it.
        std::string hex = meter->Sent().back();
        const DWORD length = HexToBytes(hex.data());
        d.SetDlgItemText(IDC_ENERGY, "");
        d.SetDlgItemText(IDC_RECEIVE_TEXT, "");
        {
            CSerialEngine::BufferLock lock(&d.m_comm.m_rxQueue);
            d.m_comm.m_rxQueue.Append(hex.data(), length);
        }
        meter->Stop();
        ASSERT_TRUE(WaitFor([&] { return !d.m_comm.IsOpen(); })) << "the port stays open";
        Settle(500);  // room for a second box, which must not come

        EXPECT_EQ(Text(d, IDC_ENERGY), "123.45");
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), replyHex);
        EXPECT_EQ(Text(d, IDC_OPEN_CLOSE), "打开");
        for (int id : {IDC_PORT, IDC_BAUD_RATE, IDC_PARITY})
            EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_FALSE(d.GetDlgItem(IDC_SEND)->IsWindowEnabled());

        // Back under the same name, on a new terminal.
        meter = std::make_unique<MeterSim>(Meter());
        ASSERT_TRUE(OpenPort(d, meter->path())) << meter->Log();
        ASSERT_NO_FATAL_FAILURE(RunStep(d, kReadEnergy, [&] { return meter->Log(); }));
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kPortGone});
    EXPECT_TRUE(under.portOpen) << "the port closes after the box, not before";
    EXPECT_GE(under.wakeUps, 0);
    EXPECT_LE(under.wakeUps, 10);
}

}  // namespace
}  // namespace korvane::e2e
