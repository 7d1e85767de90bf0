// The tool against the simulated meter on a pseudo-terminal: each command button sends its
// exact request and the reply lands in the right control; broken replies raise the
// bad-frame box, and a line full of garbage neither piles up boxes nor stalls the dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "platform/dialog/testing.h"
#include "tests/e2e/e2e_support.h"
#include "ui/command_controls.h"

namespace korvane::e2e {
namespace {

using namespace korvane::meter;
namespace dialog = korvane::dialog;

// A meter holding 123.45 kWh that does not count up while the test runs.
std::vector<std::string> SteadyMeter(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--energy", "123.45", "--rate", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class MeterCommands : public DialogTest {};

// The meter straight on the line, or behind an RS-485 adapter that echoes what the tool
// sends: with the reply in the same read, or 300 ms later in a read of its own.
struct LineMode {
    const char* name;
    std::vector<std::string> options;
    bool echo;
};

void PrintTo(const LineMode& line, std::ostream* os) {
    *os << line.name;
}

// Each line in each language of the window: the verdicts in the fields are its own words.
class MeterCommandsOn : public DialogTest,
                        public ::testing::WithParamInterface<std::tuple<LineMode, dialog::LANGID>> {
};

std::string_view Shown(std::string_view shown, dialog::LANGID language) {
    if (language != dialog::kEnglishLanguage)
        return shown;
    if (shown == kSuccessText)
        return "OK";
    if (shown == kFailureText)
        return "Failed";
    return shown;
}

// Notes, after each receive notification, what the receive line and one result control
// show.
class WatchingDialog : public CKorvaneDlg {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        const LRESULT result = CKorvaneDlg::WindowProc(message, wParam, lParam);
        if (message == SPN_RECEIVE) {
            if (std::string text = Text(*this, IDC_RECEIVE_TEXT); !text.empty())
                received.push_back(std::move(text));
            results.insert(Text(*this, m_watched));
        }
        return result;
    }

    void Watch(int control) {
        m_watched = control;
        received.clear();
        results.clear();
    }

    std::vector<std::string> received;  // the receive line's texts, empty ones left out
    std::set<std::string> results;

private:
    int m_watched = 0;
};

// Runs in order against one meter, whose registers (and address) the writes change.
TEST_P(MeterCommandsOn, EachButtonSendsItsRequestAndShowsTheReply) {
    struct Step {
        CommandStep command;
        const char* request;  // as the meter received it
    };
    // clang-format off
    const Step steps[] = {
        {{"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
          "01 04 01 00 00 02 70 37"},
        // Always to address 0, whatever IDC_ADDRESS holds.
        {{"read meter number", {{IDC_ADDRESS, "7"}}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER,
          IDC_METER_NUMBER, "1."}, "00 03 00 08 00 02 44 18"},
        {{"set meter number 5", {{IDC_ADDRESS, "1"}, {IDC_NEW_METER_NUMBER, "5"}},
          IDC_SET_METER_NUMBER, MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, kSuccessText},
          "01 10 00 08 00 02 04 40 A0 00 00 E7 EB"},
        {{"read new meter number", {}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER,
          IDC_METER_NUMBER, "5."}, "00 03 00 08 00 02 44 18"},
        {{"read baud rate", {{IDC_ADDRESS, "5"}}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE,
          IDC_BAUD_RATE_RESULT, "9600."}, "05 03 00 00 00 02 C5 8F"},
        {{"set baud rate 2400", {{IDC_METER_BAUD_RATE, "2400"}}, IDC_SET_BAUD_RATE,
          MC_SET_BAUD_RATE, IDC_SET_BAUD_RATE_STATUS, kSuccessText},
          "05 10 00 00 00 02 04 45 16 00 00 12 57"},
        {{"read new baud rate", {}, IDC_READ_BAUD_RATE, MC_READ_BAUD_RATE, IDC_BAUD_RATE_RESULT,
          "2400."}, "05 03 00 00 00 02 C5 8F"},
        {{"read parity", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "NONE"},
          "05 03 00 02 00 02 64 4F"},
        {{"set parity ODD", {{IDC_METER_PARITY, "ODD"}}, IDC_SET_PARITY, MC_SET_PARITY,
          IDC_SET_PARITY_STATUS, kSuccessText}, "05 10 00 02 00 02 04 3F 80 00 00 6A BA"},
        {{"read parity ODD", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "ODD"},
          "05 03 00 02 00 02 64 4F"},
        {{"set parity EVEN", {{IDC_METER_PARITY, "EVEN"}}, IDC_SET_PARITY, MC_SET_PARITY,
          IDC_SET_PARITY_STATUS, kSuccessText}, "05 10 00 02 00 02 04 00 00 00 00 67 46"},
        {{"read parity EVEN", {}, IDC_READ_PARITY, MC_READ_PARITY, IDC_PARITY_RESULT, "EVEN"},
          "05 03 00 02 00 02 64 4F"},
        {{"read cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
          "3."}, "05 03 00 0A 00 02 E5 8D"},
        {{"set cycle time 12", {{IDC_NEW_CYCLE_TIME, "12"}}, IDC_SET_CYCLE_TIME, MC_SET_CYCLE_TIME,
          IDC_SET_CYCLE_TIME_STATUS, kSuccessText}, "05 10 00 0A 00 02 04 41 40 00 00 73 08"},
        {{"read new cycle time", {}, IDC_READ_CYCLE_TIME, MC_READ_CYCLE_TIME, IDC_CYCLE_TIME_RESULT,
          "12."}, "05 03 00 0A 00 02 E5 8D"},
        {{"read energy at 5", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
          "05 04 01 00 00 02 71 B3"},
        {{"clear energy", {}, IDC_CLEAR_ENERGY, MC_CLEAR_ENERGY, IDC_CLEAR_STATUS, kSuccessText},
          "05 AA 01 DE A1"},
        {{"read cleared energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "0."},
          "05 04 01 00 00 02 71 B3"},
        {{"trip relay", {}, IDC_RELAY_TRIP, MC_RELAY_TRIP, IDC_RELAY_TRIP_STATUS, kSuccessText},
          "05 10 00 10 00 02 04 3F 80 00 00 EA 6F"},
        {{"close relay", {}, IDC_RELAY_CLOSE, MC_RELAY_CLOSE, IDC_RELAY_CLOSE_STATUS, kSuccessText},
          "05 10 00 10 00 02 04 40 00 00 00 F2 53"},
        // Meter number 0 would be every meter's: refused with the exception reply
        // 05 90 03 4D C0, whose byte 3 (0x4D, the CRC's low byte) alone would pass for success.
        {{"set meter number 0", {{IDC_NEW_METER_NUMBER, "0"}}, IDC_SET_METER_NUMBER,
          MC_SET_METER_NUMBER, IDC_SET_METER_NUMBER_STATUS, kFailureText},
          "05 10 00 08 00 02 04 00 00 00 00 E7 39"},
        // The hidden button still works: back to meter 1 and its start values.
        {{"initialise meter", {}, IDC_INIT_METER, MC_INIT_METER, IDC_INIT_METER_STATUS, kSuccessText},
          "05 AA 03 5F 60"},
        {{"read meter number after init", {}, IDC_READ_METER_NUMBER, MC_READ_METER_NUMBER,
          IDC_METER_NUMBER, "1."}, "00 03 00 08 00 02 44 18"},
        {{"read energy after init", {{IDC_ADDRESS, "1"}}, IDC_READ_ENERGY, MC_READ_ENERGY,
          IDC_ENERGY, "123.45"}, "01 04 01 00 00 02 70 37"},
    };
    // clang-format on

    const auto& [line, language] = GetParam();
    const dialog::testing::ScopedLanguage speaking(language);
    MeterSim meter(SteadyMeter(line.options));
    auto watching = std::make_unique<WatchingDialog>();
    WatchingDialog& d = *watching;
    dialog = std::move(watching);
    // What came in for one request: its echo, if the line has one, and the reply; what
    // the result control showed meanwhile: nothing but its text before and its new text.
    // Waits for the reply, since the vendor commands' echo reads as their reply and shows
    // their result before the meter has answered.
    const auto checkReceived = [&](std::size_t replies, const std::string& request,
                                   const std::string& before, std::string_view shown) {
        std::string reply;
        std::string received;
        const bool whole = WaitFor([&] {
            const std::vector<std::string> sent = meter.Sent();
            if (sent.size() <= replies)
                return false;
            reply = sent.back() + " ";
            received.clear();
            for (const std::string& text : d.received)
                received += text;
            return received == (line.echo ? request + " " : "") + reply;
        });
        EXPECT_TRUE(whole) << "received " << received << "\n" << meter.Log();
        ASSERT_FALSE(d.received.empty());
        EXPECT_TRUE(d.received.back().ends_with(reply)) << d.received.back();
        for (const std::string& result : d.results)
            EXPECT_TRUE(result == before || result == shown) << "showed \"" << result << '"';
    };
    Run([&](CKorvaneDlg&) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        for (const Step& step : steps) {
            SCOPED_TRACE(step.command.name);
            const std::size_t received = meter.Received().size();
            const std::size_t replies = meter.Sent().size();
            CommandStep command = step.command;
            command.shown = Shown(command.shown, language);
            d.Watch(command.result);
            ASSERT_NO_FATAL_FAILURE(RunStep(d, command, [&] { return meter.Log(); }));
            ASSERT_NO_FATAL_FAILURE(checkReceived(replies, step.request, "", command.shown));
            const std::vector<std::string> frames = meter.Received();
            ASSERT_EQ(frames.size(), received + 1) << meter.Log();
            EXPECT_EQ(frames.back(), step.request);
        }

        // A request from the raw line is answered under the last command's tag.
        SCOPED_TRACE("raw line");
        const std::string request = "01 04 01 00 00 02 70 37";
        const std::size_t replies = meter.Sent().size();
        d.Watch(IDC_ENERGY);
        d.SetDlgItemText(IDC_ENERGY, "?");
        d.SetDlgItemText(IDC_SEND_TEXT, request.c_str());
        Press(d, IDC_SEND);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; })) << meter.Log();
        ASSERT_NO_FATAL_FAILURE(checkReceived(replies, request, "?", "123.45"));
        EXPECT_EQ(meter.Received().back(), request);
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MeterCommandsOn,
    ::testing::Combine(::testing::Values(LineMode{"plain", {}, false},
                                         LineMode{"echo", {"--echo"}, true},
                                         LineMode{"echo_gap", {"--echo-gap", "300"}, true}),
                       ::testing::Values(dialog::kChineseLanguage, dialog::kEnglishLanguage)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == dialog::kEnglishLanguage ? "_en" : "_zh");
    });

TEST_F(MeterCommands, WithThePortClosedEveryButtonOnlySaysSo) {
    MeterSim meter(SteadyMeter());
    Run([&](CKorvaneDlg& d) {
        // A command that went out before the port was closed.
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; })) << meter.Log();
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_FALSE(d.m_comm.IsOpen());
        // Texts that clearing would visibly change.
        for (const CommandControls& command : kCommandControls)
            d.SetDlgItemText(command.result, "keep");
        d.SetDlgItemText(IDC_SEND_TEXT, "01 04 01 00 00 02 70 37");

        std::map<int, std::string> before;
        for (int id = IDC_SEND_TEXT; id <= IDC_INIT_METER_STATUS; ++id) {
            if (d.GetDlgItem(id))
                before[id] = Text(d, id);
        }
        for (const CommandControls& command : kCommandControls) {
            SCOPED_TRACE(command.button);
            const std::size_t shown = boxes.boxes.size();
            Press(d, command.button);
            ASSERT_EQ(boxes.boxes.size(), shown + 1);
            const auto& box = boxes.boxes.back();
            EXPECT_EQ(box.text, kOpenPortFirst);
            EXPECT_EQ(box.caption, "Korvane");
            EXPECT_TRUE(box.hasOkOnly);
            EXPECT_EQ(box.owner, d.m_hWnd);
        }
        // The send button is disabled; its handler refuses all the same.
        d.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SEND, BN_CLICKED), 0);
        Settle(300);

        for (const auto& [id, text] : before)
            EXPECT_EQ(Text(d, id), text) << "control " << id;
        EXPECT_EQ(d.m_nLastCommand, MC_READ_ENERGY);
    });
    // Thirteen buttons and the send handler.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>(14, kOpenPortFirst));
    EXPECT_EQ(meter.Received().size(), 1u) << meter.Log();
}

TEST_F(MeterCommands, ABrokenReplyRaisesTheBadFrameBoxAndShowsNoValue) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::size_t pieces;  // the pieces the meter sent
    };
    const Case cases[] = {
        // The halves come 400 ms apart, well beyond the 100-ms gap that ends a read, so
        // in two notifications; one box tells of the request's bad reply.
        {"split in two", {"--split", "400"}, 2},
        {"corrupted CRC", {"--bad-crc"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxRecorder record;
        MeterSim meter(SteadyMeter(c.options));
        dialog = std::make_unique<CKorvaneDlg>();
        Run([&](CKorvaneDlg& d) {
            ASSERT_TRUE(OpenPort(d, meter.path()));
            Press(d, IDC_READ_ENERGY);
            ASSERT_TRUE(WaitFor([&] {
                return !record.boxes.empty() && meter.Sent().size() >= c.pieces;
            })) << meter.Log();
            Settle(400);
            EXPECT_EQ(record.Texts(), std::vector<std::string>{kBadFrame});
            EXPECT_EQ(meter.Sent().size(), c.pieces);
            EXPECT_EQ(Text(d, IDC_ENERGY), "");
            // The latest piece is shown all the same.
            EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), meter.Sent().back() + " ");
        });
    }
}

TEST_F(MeterCommands, TwoRepliesInOneChunkRaiseOneBox) {
    MeterSim meter(SteadyMeter());
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; })) << meter.Log();
        d.SetDlgItemText(IDC_ENERGY, "keep");

        // Two read-energy requests back to back; each alone would show 123.45 again.
        d.SetDlgItemText(IDC_SEND_TEXT, "01 04 01 00 00 02 70 37 01 04 01 00 00 02 70 37");
        Press(d, IDC_SEND);
        // The dialog handles nothing until both replies wait in the queue, so its first
        // read takes them as one chunk.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (d.m_comm.m_rxQueue.LockedSize() < 18 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(d.m_comm.m_rxQueue.LockedSize(), 18u) << meter.Log();

        ASSERT_TRUE(WaitFor([&] { return !boxes.boxes.empty(); }));
        Settle(300);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kBadFrame});
        EXPECT_EQ(Text(d, IDC_ENERGY), "keep");
        EXPECT_EQ(meter.Sent().size(), 3u) << meter.Log();
    });
}

TEST_F(MeterCommands, AReplyArrivingWhileABoxIsOpenIsStillDecoded) {
    // The reply comes a second after the request, by when garbage has opened a box.
    MeterSim meter(SteadyMeter({"--delay", "1000"}));
    int shown = 0;
    std::string energyWhenShown = "(no box)";
    bool decodedUnderTheBox = false;
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        ++shown;
        if (box.text == kBadFrame && shown == 1) {
            energyWhenShown = Text(*dialog, IDC_ENERGY);
            decodedUnderTheBox = WaitFor([&] { return Text(*dialog, IDC_ENERGY) == "123.45"; });
        }
        return true;
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, meter.path()));
        Press(d, IDC_READ_ENERGY);
        const BYTE garbage[] = {0x01, 0x02, 0x03};
        {
            CSerialEngine::BufferLock lock(&d.m_comm.m_rxQueue);
            d.m_comm.m_rxQueue.Append(garbage, sizeof garbage);
        }
        d.PostMessage(SPN_RECEIVE, 0, 0);
        ASSERT_TRUE(WaitFor([&] { return shown > 0; }));
    });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(energyWhenShown, "");
    EXPECT_TRUE(decodedUnderTheBox) << meter.Log();
}

// Counts how often and how deeply nested the receive notification is handled.
class CountingDialog : public CKorvaneDlg {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message != SPN_RECEIVE)
            return CKorvaneDlg::WindowProc(message, wParam, lParam);
        ++handled;
        maxDepth = std::max(maxDepth, ++depth);
        const LRESULT result = CKorvaneDlg::WindowProc(message, wParam, lParam);
        --depth;
        return result;
    }

    int handled = 0;
    int depth = 0;
    int maxDepth = 0;
};

// Under a sanitizer the resident size follows its own bookkeeping (AddressSanitizer holds
// freed memory back, ThreadSanitizer maps shadow memory), not the program's use; the leak
// check at exit stands in for the bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(MeterCommands, GarbageForSecondsUnderAnOpenBoxOpensNoMoreAndLeavesTheDialogWorking) {
    MeterSim noisy({"--noise", "--name", "noisy"});
    MeterSim meter(SteadyMeter({"--name", "steady"}));
    auto counting = std::make_unique<CountingDialog>();
    CountingDialog& d = *counting;
    dialog = std::move(counting);

    // What happened while nobody closed the first box.
    struct UnderTheBox {
        int boxes = 0;
        int handled = 0;
        int maxDepth = 0;
        long rssBeforeKiB = 0;
        long rssAfterKiB = 0;
        std::set<std::string> received;
    } under;
    int badFrameBoxes = 0;
    // Nobody closes any box for four seconds after the first one opened.
    std::optional<std::chrono::steady_clock::time_point> closeAt;
    const auto closing = [&] { return std::chrono::steady_clock::now() >= *closeAt; };
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        if (box.text != kBadFrame)
            return true;
        ++badFrameBoxes;
        if (closeAt) {
            WaitFor(closing);
            return true;
        }
        closeAt = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        const int handledBefore = d.handled;
        under.rssBeforeKiB = ResidentKiB();
        WaitFor([&] {
            under.received.insert(Text(d, IDC_RECEIVE_TEXT));
            return closing();
        });
        under.rssAfterKiB = ResidentKiB();
        under.boxes = badFrameBoxes;
        under.handled = d.handled - handledBefore;
        under.maxDepth = d.maxDepth;
        return true;
    });
    Run([&](CKorvaneDlg&) {
        ASSERT_TRUE(OpenPort(d, noisy.path()));
        ASSERT_TRUE(WaitFor([&] { return badFrameBoxes > 0; }));

        // Still working: the port closes, another opens and a command is answered.
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_FALSE(d.m_comm.IsOpen());
        Settle(200);
        ASSERT_TRUE(OpenPort(d, meter.path()));
        ASSERT_NO_FATAL_FAILURE(
            RunStep(d, {"read energy", {}, IDC_READ_ENERGY, MC_READ_ENERGY, IDC_ENERGY, "123.45"},
                    [&] { return meter.Log(); }));
    });
    EXPECT_EQ(under.boxes, 1);
    // The garbage kept coming and was handled, one level inside the box, and shown.
    EXPECT_GE(under.handled, 10);
    EXPECT_LE(under.maxDepth, 2);
    EXPECT_GE(under.received.size(), 3u);
    if (!kSanitizedHeap) {
        EXPECT_LT(under.rssAfterKiB - under.rssBeforeKiB, 8 * 1024)
            << under.rssBeforeKiB << " KiB before, " << under.rssAfterKiB << " KiB after";
    }
}

}  // namespace
}  // namespace korvane::e2e
