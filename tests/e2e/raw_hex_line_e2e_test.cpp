// The raw hex line over a plain pseudo-terminal pair: the test holds the far end, reads
// what the typed digits put on the line and writes what the dialog receives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "tests/e2e/e2e_support.h"

namespace korvane::e2e {
namespace {

// What came before the marker, as hex; a text that matches no hex when no marker came.
std::string Hex(const std::optional<Bytes>& bytes) {
    if (!bytes)
        return "(no marker)";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : *bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
        text += ' ';
    }
    return text;
}

class RawHexLine : public DialogTest {
protected:
    RawHexLine() { ports.LinkPort("line", line.Path()); }

    PtyLine line;
};

TEST_F(RawHexLine, SendsTheBytesItsDigitsSpell) {
    struct Case {
        const char* text;
        Bytes sent;
    };
    const Case cases[] = {
        {"12 34 56", {0x12, 0x34, 0x56}},
        {"12-34-56", {0x12, 0x34, 0x56}},
        // A skipped byte does not end a pair.
        {"1 2 3 4 5 6", {0x12, 0x34, 0x56}},
        // The odd last digit is dropped.
        {"abc", {0xAB}},
        // The 0 of the prefix pairs with the next digit.
        {"0x0102", {0x00, 0x10}},
        {"GG", {}},
        {"", {}},
        // No byte of a multi-byte character is a digit.
        {"读12写", {0x12}},
    };
    constexpr std::uint8_t kMarker = 0xEE;
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            d.SetDlgItemText(IDC_SEND_TEXT, c.text);
            Press(d, IDC_SEND);
            EXPECT_EQ(Text(d, IDC_SEND_TEXT), c.text);
            // Whatever the text sent, it is on the line before the marker.
            d.SetDlgItemText(IDC_SEND_TEXT, "EE");
            Press(d, IDC_SEND);
            EXPECT_EQ(Hex(line.ReceiveUntil(kMarker)), Hex(c.sent));
        }
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

TEST_F(RawHexLine, ShowsEachBatchOfReceivedBytesInPlaceOfTheLast) {
    // What the receive line showed while each box was up.
    std::vector<std::string> shownUnderBoxes;
    dt::SetMessageBoxHook([&](const dt::MessageBoxRecord& box) {
        shownUnderBoxes.push_back(box.text + " over \"" + Text(*dialog, IDC_RECEIVE_TEXT) + "\"");
        return true;
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        ASSERT_TRUE(line.Send(Bytes{0x01, 0xAB, 0x00}));
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_RECEIVE_TEXT) == "01 AB 00 "; }))
            << Text(d, IDC_RECEIVE_TEXT);
        // FF FF is a whole frame (the CRC of nothing), which no command waits for.
        ASSERT_TRUE(line.Send(Bytes{0xFF, 0xFF}));
        EXPECT_TRUE(WaitFor([&] { return Text(d, IDC_RECEIVE_TEXT) == "FF FF "; }))
            << Text(d, IDC_RECEIVE_TEXT);
    });
    // Three bytes are no frame: the box came before they were shown.
    EXPECT_EQ(shownUnderBoxes, std::vector<std::string>{std::string(kBadFrame) + " over \"\""});
}

// The receive handler writes the dialog's data back into its controls; typed but unsent
// text must survive that, or "发送" would repeat the last frame sent (say, a relay trip).
TEST_F(RawHexLine, TypedTextSurvivesReceivedBytes) {
    constexpr std::uint8_t kMarker = 0xEE;
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        d.SetDlgItemText(IDC_SEND_TEXT, "01 02 EE");
        Press(d, IDC_SEND);
        ASSERT_EQ(Hex(line.ReceiveUntil(kMarker)), "01 02 ");

        d.SetDlgItemText(IDC_SEND_TEXT, "AA BB EE");
        ASSERT_TRUE(line.Send(Bytes{0xFF, 0xFF}));
        ASSERT_TRUE(WaitFor([&] { return Text(d, IDC_RECEIVE_TEXT) == "FF FF "; }))
            << Text(d, IDC_RECEIVE_TEXT);
        EXPECT_EQ(Text(d, IDC_SEND_TEXT), "AA BB EE");
        Press(d, IDC_SEND);
        EXPECT_EQ(Hex(line.ReceiveUntil(kMarker)), "AA BB ");
    });
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// A reply that trickles in at 9600-baud pace, a byte about every millisecond, is still
// taken as one chunk (the line is quiet only once it has ended) and its value is shown.
TEST_F(RawHexLine, AReplyTricklingInAtLinePaceArrivesAsOneChunk) {
    Bytes reply = {0x01, 0x04, 0x04, 0, 0, 0, 0};
    korvane::meter::EncodeFloat(123.45f, &reply[3]);
    const std::uint16_t crc = korvane::meter::Crc16(reply);
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(OpenPort(d, line.Path()));
        d.SetDlgItemText(IDC_ADDRESS, "1");
        Press(d, IDC_READ_ENERGY);
        ASSERT_EQ(Hex(line.ReceiveUntil(0x37)), "01 04 01 00 00 02 70 ") << "no energy request";
        // From a thread of its own, so that the dialog handles what arrives meanwhile.
        std::thread meter([&] {
            for (const std::uint8_t byte : reply) {
                EXPECT_TRUE(line.Send(Bytes{byte}));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const bool shown = WaitFor([&] { return Text(d, IDC_ENERGY) == "123.45"; });
        meter.join();
        EXPECT_TRUE(shown) << "shows \"" << Text(d, IDC_ENERGY) << "\" after \""
                           << Text(d, IDC_RECEIVE_TEXT) << "\"";
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), Hex(reply));
    });
    // A reply cut into pieces would raise the bad-frame box, or show nothing.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// Bytes that hold a valid CRC at the end of each chunk of these sizes, and nowhere else
// a chunk could end if it were cut differently.
Bytes FramesOf(const std::vector<std::size_t>& sizes) {
    std::mt19937 random(1642);
    Bytes bytes;
    for (std::size_t size : sizes) {
        Bytes frame(size - 2);
        for (auto& b : frame)
            b = static_cast<std::uint8_t>(random());
        const std::uint16_t crc = korvane::meter::Crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// Bytes waiting in the receive queue of the closed port (port number 0), as after a fill;
// clearing the energy shows 成功 for any whole frame among them.
void QueueFrames(CKorvaneDlg& d, const Bytes& bytes) {
    d.m_comm.m_dwOptions |= OPT_RX_QUEUE;
    d.m_comm.m_nPort = 0;
    {
        CSerialEngine::BufferLock lock(&d.m_comm.m_rxQueue);
        d.m_comm.m_rxQueue.Append(bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    d.m_nLastCommand = korvane::meter::MC_CLEAR_ENERGY;
}

TEST_F(RawHexLine, ThreeThousandQueuedBytesAreDecodedInChunksOf1023And954AndShownAsOne) {
    const Bytes queued = FramesOf({1023, 1023, 954});
    ASSERT_EQ(queued.size(), 3000u);
    Run([&](CKorvaneDlg& d) {
        QueueFrames(d, queued);
        d.SetDlgItemText(IDC_RECEIVE_TEXT, "before");

        // Another port's notification changes nothing.
        d.SendMessage(SPN_RECEIVE, 1, 0);
        EXPECT_EQ(d.m_comm.m_rxQueue.LockedSize(), 3000u);
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), "before");
        EXPECT_EQ(Text(d, IDC_CLEAR_STATUS), "");

        d.SendMessage(SPN_RECEIVE, 0, 0);
        EXPECT_EQ(d.m_comm.m_rxQueue.LockedSize(), 0u);
        EXPECT_EQ(Text(d, IDC_CLEAR_STATUS), korvane::meter::kSuccessText);
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), Hex(queued));
    });
    // A chunk cut anywhere else would not end in its own CRC and raise the box.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// A long run is taken over several turns of the event loop, in order and whole, though no
// further notification comes from the engine.
TEST_F(RawHexLine, ALongRunIsShownOverSeveralTurnsAndNoneOfItStaysQueued) {
    // Frames of one chunk each, a hundred of them: far more than one notification takes.
    const Bytes run = FramesOf(std::vector<std::size_t>(100, 1023));
    Run([&](CKorvaneDlg& d) {
        QueueFrames(d, run);
        const std::string all = Hex(run);
        d.SendMessage(SPN_RECEIVE, 0, 0);
        const DWORD left = d.m_comm.m_rxQueue.LockedSize();
        EXPECT_GT(left, 0u);
        const std::string first = Text(d, IDC_RECEIVE_TEXT);
        EXPECT_EQ(first, all.substr(0, 3 * (run.size() - left)));
        // The engine's notifications meanwhile leave the rest to the turn already asked for.
        d.SendMessage(SPN_RECEIVE, 0, 0);
        EXPECT_EQ(d.m_comm.m_rxQueue.LockedSize(), left);
        EXPECT_EQ(Text(d, IDC_RECEIVE_TEXT), first);
        ASSERT_TRUE(WaitFor([&] { return d.m_comm.m_rxQueue.LockedSize() == 0; }));
        const std::string last = Text(d, IDC_RECEIVE_TEXT);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last, all.substr(all.size() - last.size()));
        EXPECT_EQ(Text(d, IDC_CLEAR_STATUS), korvane::meter::kSuccessText);
    });
    // Each chunk ended in its own CRC: no box.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
}

// A device server whose line babbles without a pause sends faster than the window can show
// hex: the window must still take the operator's 关闭 while the flood goes on.
TEST_F(RawHexLine, AFloodingNetworkPortStillClosesWhileTheFloodGoesOn) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::ofstream(ports.portDir() + "/network-ports")
        << "flood tcp://127.0.0.1:" << ntohs(address.sin_port) << "\n";

    // The close comes once more has been sent than the queue, the port and both sockets
    // hold between them, so the window has been showing the flood; far more is to come.
    constexpr std::size_t kBeforeClose = 12u << 20;
    constexpr std::size_t kFlood = 40u << 20;
    std::atomic<std::size_t> sent{0};
    std::thread server([&] {
        const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (link < 0)
            return;
        Bytes block(64 * 1024);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 7);
        while (sent < kFlood) {
            const ssize_t n = ::send(link, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the port closed
            sent += static_cast<std::size_t>(n);
        }
        ::close(link);
    });
    Run([&](CKorvaneDlg& d) {
        ASSERT_TRUE(Choose(d, IDC_PORT, "flood"));
        Press(d, IDC_OPEN_CLOSE);
        ASSERT_TRUE(WaitFor([&] { return d.m_comm.IsOpen(); }));
        ASSERT_TRUE(WaitFor([&] { return sent >= kBeforeClose; }, 60000)) << sent;
        EXPECT_NE(Text(d, IDC_RECEIVE_TEXT), "");
        Press(d, IDC_OPEN_CLOSE);
        EXPECT_FALSE(d.m_comm.IsOpen());
        EXPECT_LT(sent, kFlood) << "the window answered only once the flood was over";
    });
    server.join();
    ::close(listener);
}

}  // namespace
}  // namespace korvane::e2e
