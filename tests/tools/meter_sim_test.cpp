// The simulated meter as the tool meets it: a child process on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "meter/frame_codec.h"
#include "meter/meter_commands.h"
#include "meter/reply_decoder.h"
#include "tests/meter/test_support.h"
#include "tests/tools/sim_process.h"

namespace korvane::testing {
namespace {

using namespace korvane::meter;
namespace fs = std::filesystem;

// Drives the meter simulator as a separate process and checks the bytes, timing, log, links and
// exit codes it produces. A typical test starts a RunningSim with command-line options, opens a
// Line on its slave_path, sends a frame and reads back a reply of known length. The small helpers
// build requests from command tags and decode replies with the same meter code the tool uses,
// while hand-written hex pins the wire format independently. Replies come back in order on one
// stream, so a test must read each expected reply before the next exchange, and an unwanted reply
// shows up in place of the next one.
const std::string kSuccess(kSuccessText);

// Turns a command tag into a complete frame. A tag or input that yields no request throws, so a
// wrong test table fails loudly instead of sending nothing and waiting for a reply.
std::vector<std::uint8_t> Request(std::int32_t tag, const std::string& address = "1",
                                  const std::string& value = "") {
    const auto request = BuildCommandRequest(tag, address, value);
    if (!request)
        throw std::invalid_argument("no request for tag " + std::to_string(tag));
    const auto bytes = request->Bytes();
    return {bytes.begin(), bytes.end()};
}

// Copies a fixed-size frame into a vector, so that 8-byte reads, 13-byte writes and 5-byte vendor
// frames can share one list and be altered byte by byte.
template <std::size_t N>
std::vector<std::uint8_t> Bytes(const std::array<std::uint8_t, N>& frame) {
    return {frame.begin(), frame.end()};
}

// Sends a command and decodes the reply of expected length as the tool would; the text
// the dialog would show.
std::string Command(Line& line, std::int32_t tag, std::size_t reply_length,
                    const std::string& address = "1", const std::string& value = "") {
    // The caller must give the exact reply length: 9 bytes for a read (address, function, byte
    // count, four data bytes, two CRC bytes) and 8 for the echo of a write.
    line.Send(Request(tag, address, value));
    const auto reply = line.Reply(reply_length);
    return DecideReply(tag, reply).text;
}

float ReadValue(Line& line, std::uint8_t address, std::uint8_t function, std::uint16_t reg) {
    line.Send(BuildReadRequest(address, function, reg));
    // The float starts at index 3, after address, function and byte count. The pointer is used
    // within this one expression, so a temporary reply would still be alive while it is decoded.
    return DecodeFloat(&line.Reply(9)[3]);
}

// Energy is pinned with a rate of 0, because the relay starts closed and a rising counter would
// make the exact text 123.45 unreliable.
TEST(MeterSim, ReadsEachValue) {
    RunningSim sim({"--no-link", "--energy", "123.45", "--rate", "0"});
    Line line(sim.slave_path);
    const std::pair<std::int32_t, std::string> cases[] = {
        {MC_READ_METER_NUMBER, "1."}, {MC_READ_BAUD_RATE, "9600."}, {MC_READ_PARITY, "NONE"},
        {MC_READ_CYCLE_TIME, "3."},   {MC_READ_ENERGY, "123.45"},
    };
    for (const auto& [tag, text] : cases) {
        line.Send(Request(tag));
        const auto reply = line.Reply(9);
        const auto request = Request(tag);
        EXPECT_EQ(reply[0], 1);
        // An exception reply would have the high bit set here, as 83 for a request with 03, so
        // equality also rules out a refusal.
        EXPECT_EQ(reply[1], request[1]);
        // The byte count: one float takes two 16-bit registers, hence 4.
        EXPECT_EQ(reply[2], 4);
        EXPECT_EQ(DecideReply(tag, reply).text, text) << "tag " << tag;
    }
    EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, REG_RELAY), 2.0f);
}

TEST(MeterSim, WritesAreEchoedAndReadBack) {
    RunningSim sim({"--no-link", "--rate", "0"});
    Line line(sim.slave_path);
    struct Case {
        std::int32_t tag;
        std::string value;
        std::uint16_t reg;
        float read_back;
    };
    // The cases share one simulator, so their order matters. The relay starts at 2 (closed);
    // tripping it to 1 first is what makes the later close visible. The meter number is not among
    // them, since changing it would change the address that answers.
    const Case cases[] = {
        {MC_SET_BAUD_RATE, "2400", REG_BAUD_RATE, 2400.0f},
        {MC_SET_PARITY, "EVEN", REG_PARITY, 0.0f},
        {MC_SET_PARITY, "ODD", REG_PARITY, 1.0f},
        {MC_SET_CYCLE_TIME, "10", REG_CYCLE_TIME, 10.0f},
        {MC_RELAY_TRIP, "", REG_RELAY, 1.0f},
        {MC_RELAY_CLOSE, "", REG_RELAY, 2.0f},
    };
    for (const Case& c : cases) {
        const auto request = Request(c.tag, "1", c.value);
        line.Send(request);
        const auto echo = line.Reply(8);
        // A write is acknowledged with its first six bytes (address, function, register, quantity)
        // and a fresh CRC; the byte count and the data are not repeated. For the relay register
        // that is 01 10 00 10 00 02 plus two CRC bytes.
        EXPECT_EQ(ToHex(echo), ToHex(WithCrc({request.begin(), request.begin() + 6})))
            << "tag " << c.tag;
        EXPECT_EQ(DecideReply(c.tag, echo).text, kSuccess) << "tag " << c.tag;
        // The echo holds no value, so only a separate read shows that the register took it.
        EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, c.reg), c.read_back) << "tag " << c.tag;
    }
}

TEST(MeterSim, MeterNumberIsItsAddress) {
    RunningSim sim({"--no-link"});
    Line line(sim.slave_path);
    // The echo still comes from meter 1; after it the meter answers to 5 only (and to 0).
    line.Send(Request(MC_SET_METER_NUMBER, "1", "5"));
    EXPECT_EQ(ToHex(line.Reply(8)), ToHex(Hex("01 10 00 08 00 02 C0 0A")));
    // Deliberately left without a read of its own. If address 1 still answered, the next line
    // would decode the baud rate, 9600, instead of 5.
    line.Send(BuildReadRequest(1, FC_READ_HOLDING, REG_BAUD_RATE));
    EXPECT_EQ(ReadValue(line, 5, FC_READ_HOLDING, REG_METER_NUMBER), 5.0f);
    // The read from address 1 got no answer, or it would have come before this one.
    EXPECT_EQ(Command(line, MC_READ_METER_NUMBER, 9), "5.");

    line.Send(BuildReadRequest(0, FC_READ_HOLDING, REG_BAUD_RATE));
    const auto reply = line.Reply(9);
    EXPECT_EQ(reply[0], 5) << "a reply carries the meter's own address";
    line.Send(BuildVendorRequest(0, VENDOR_CLEAR_ENERGY));
    // The acknowledgement is the request with the address replaced, so its CRC is the one for
    // address 5, not for the 0 that was sent.
    EXPECT_EQ(ToHex(line.Reply(5)), ToHex(BuildVendorRequest(5, VENDOR_CLEAR_ENERGY)));
}

TEST(MeterSim, IgnoresOtherMetersAndBadFrames) {
    RunningSim sim({"--no-link", "--address", "3"});
    Line line(sim.slave_path);
    auto bad_read = Bytes(BuildReadRequest(3, FC_READ_HOLDING, REG_BAUD_RATE));
    // Flips one bit of the CRC and leaves the rest of the frame valid.
    bad_read.back() ^= 0x01;
    auto bad_write = Bytes(BuildWriteRequest(3, REG_CYCLE_TIME, 9.0f));
    // Index 8 is the second byte of the float, after address, function, register, quantity and
    // byte count. 9.0 is 41 10 00 00, so the flip gives 41 00 00 00, which is 8.0 under a CRC that
    // no longer fits.
    bad_write[8] ^= 0x10;
    // The writes carry 9.0 and 8.0, both different from the starting cycle time of 3.0, so a write
    // taken by mistake would show in the read that follows. Address 255 is included to show that
    // it is no broadcast, unlike 0.
    const std::vector<std::vector<std::uint8_t>> ignored = {
        Bytes(BuildReadRequest(1, FC_READ_HOLDING, REG_CYCLE_TIME)),
        Bytes(BuildReadRequest(4, FC_READ_HOLDING, REG_CYCLE_TIME)),
        Bytes(BuildWriteRequest(255, REG_CYCLE_TIME, 9.0f)),
        Bytes(BuildVendorRequest(7, VENDOR_CLEAR_ENERGY)),
        bad_read,
        bad_write,
    };
    for (const auto& frame : ignored) {
        line.Send(frame);
        line.Send(BuildReadRequest(3, FC_READ_HOLDING, REG_CYCLE_TIME));
        // An answer to the ignored frame would come first; a write would change the value.
        ASSERT_EQ(ToHex(line.Reply(9)), ToHex(WithCrc(Hex("03 03 04 40 40 00 00"))))
            << "after " << ToHex(frame) << "\n"
            << sim.process.Log();
    }
}

TEST(MeterSim, ExceptionReplies) {
    RunningSim sim({"--no-link"});
    Line line(sim.slave_path);
    // Both columns are without CRC. A refusal repeats the address, sets the high bit of the
    // function (03 becomes 83, 10 becomes 90) and adds a code: 1 for the function, 2 for the
    // register or quantity, 3 for the value. AA has that bit already, so it comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"01 01 00 00 00 02", "01 81 01"},                 // unknown function
        {"01 06 00 00 00 02", "01 86 01"},                 //
        {"01 03 00 01 00 02", "01 83 02"},                 // second half of a value
        {"01 03 00 04 00 02", "01 83 02"},                 // nothing there
        {"01 03 01 00 00 02", "01 83 02"},                 // energy is an input register
        {"01 04 00 00 00 02", "01 84 02"},                 // baud rate is a holding one
        {"01 03 00 00 00 01", "01 83 02"},                 // quantity 1
        {"01 04 01 00 00 04", "01 84 02"},                 // quantity 4
        {"01 10 00 09 00 02 04 3F 80 00 00", "01 90 02"},  // second half
        {"01 10 01 00 00 02 04 3F 80 00 00", "01 90 02"},  // energy is read-only
        {"01 10 00 08 00 01 02 3F 80", "01 90 02"},        // quantity 1
        {"01 10 00 10 00 02 04 40 40 00 00", "01 90 03"},  // relay 3.0
        {"01 10 00 08 00 02 04 00 00 00 00", "01 90 03"},  // meter number 0
        {"01 10 00 08 00 02 04 3F C0 00 00", "01 90 03"},  // meter number 1.5
        {"01 10 00 02 00 02 04 7F C0 00 00", "01 90 03"},  // parity NaN
        {"01 AA 02", "01 AA 02"},                          // unknown sub-code
    };
    for (const auto& [request, reply] : cases) {
        line.Send(WithCrc(Hex(request)));
        // Stops at the first mismatch, because a missing or longer reply would shift what every
        // later case reads.
        ASSERT_EQ(ToHex(line.Reply(5)), ToHex(WithCrc(Hex(reply)))) << request;
    }
    // A refused write changes nothing.
    EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, REG_RELAY), 2.0f);
    EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, REG_METER_NUMBER), 1.0f);
}

TEST(MeterSim, VendorCommandsClearAndInitialise) {
    RunningSim sim({"--no-link", "--energy", "50", "--rate", "0"});
    Line line(sim.slave_path);
    EXPECT_EQ(Command(line, MC_SET_CYCLE_TIME, 8, "1", "7"), kSuccess);
    // Comes last of the two settings: from here on the meter no longer answers to 1, so the frames
    // below are addressed to 9.
    EXPECT_EQ(Command(line, MC_SET_METER_NUMBER, 8, "1", "9"), kSuccess);

    line.Send(BuildVendorRequest(9, VENDOR_CLEAR_ENERGY));
    EXPECT_EQ(ToHex(line.Reply(5)), ToHex(BuildVendorRequest(9, VENDOR_CLEAR_ENERGY)));
    // Exactly zero can be expected only because the rate is 0; the relay is still closed.
    EXPECT_EQ(ReadValue(line, 9, FC_READ_INPUT, REG_ENERGY), 0.0f);

    line.Send(BuildVendorRequest(9, VENDOR_INIT_METER));
    // The acknowledgement still carries 9, the address the request came to, although the reset
    // puts the meter back to 1.
    EXPECT_EQ(ToHex(line.Reply(5)), ToHex(BuildVendorRequest(9, VENDOR_INIT_METER)));
    // Back to how it started: meter 1, cycle time 3, energy 50.
    EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, REG_CYCLE_TIME), 3.0f);
    // Returns to the value given by --energy, not to the zero left by the clear command.
    EXPECT_EQ(ReadValue(line, 1, FC_READ_INPUT, REG_ENERGY), 50.0f);
    EXPECT_EQ(ReadValue(line, 1, FC_READ_HOLDING, REG_METER_NUMBER), 1.0f);
}

// Three phases on one simulator: closed, tripped, closed again. The high rate makes a 50 ms pause
// enough for a rise that a float near 10 can show.
TEST(MeterSim, EnergyRisesOnlyWhileTheRelayIsClosed) {
    RunningSim sim({"--no-link", "--energy", "10", "--rate", "1000"});
    Line line(sim.slave_path);
    const auto energy = [&] { return ReadValue(line, 1, FC_READ_INPUT, REG_ENERGY); };
    const auto pause = [] { std::this_thread::sleep_for(milliseconds(50)); };

    const float closed_start = energy();
    pause();
    EXPECT_GT(energy(), closed_start);

    EXPECT_EQ(Command(line, MC_RELAY_TRIP, 8), kSuccess);
    // Sampled only after the trip is acknowledged, so energy counted before it is already in this
    // value.
    const float tripped = energy();
    pause();
    // Exact comparison of floats is right here: nothing may be added while the relay is open, not
    // even a rounding step.
    EXPECT_EQ(energy(), tripped);

    EXPECT_EQ(Command(line, MC_RELAY_CLOSE, 8), kSuccess);
    pause();
    EXPECT_GT(energy(), tripped);
}

TEST(MeterSim, DelayAndSplitHoldTheReplyBack) {
    struct Case {
        std::vector<std::string> args;
        milliseconds at_least;
    };
    // Each limit lies 10 ms below the configured time to allow for timer granularity. The last
    // case shows that the two options add up: 100 + 150 = 250, checked as 240.
    const Case cases[] = {
        {{"--no-link", "--delay", "200"}, milliseconds(190)},
        {{"--no-link", "--split", "150"}, milliseconds(140)},
        {{"--no-link", "--delay", "100", "--split", "150"}, milliseconds(240)},
    };
    // 9600.0 as a big-endian float is 46 16 00 00.
    const auto expected = WithCrc(Hex("01 03 04 46 16 00 00"));
    for (const Case& c : cases) {
        RunningSim sim(c.args);
        Line line(sim.slave_path);
        // Taken before sending, so the measured time can only be too long, never too short; there
        // is no upper limit that a busy machine could break.
        const auto sent = SteadyClock::now();
        line.Send(BuildReadRequest(1, FC_READ_HOLDING, REG_BAUD_RATE));
        const auto reply = line.Reply(9);
        const auto took = SteadyClock::now() - sent;
        ASSERT_EQ(ToHex(reply), ToHex(expected)) << c.args[1];
        EXPECT_GE(took, c.at_least) << c.args[1];
    }
}

TEST(MeterSim, EchoesEveryByteAheadOfTheReply) {
    struct Case {
        std::vector<std::string> args;
        milliseconds gap_at_least;  // from the echo to the reply
    };
    // A gap given alone turns the echo on as well. In the last case the limit covers the gap only,
    // without the 50 ms delay.
    const Case cases[] = {
        {{"--no-link", "--echo"}, milliseconds(0)},
        {{"--no-link", "--echo-gap", "300"}, milliseconds(290)},
        {{"--no-link", "--echo", "--echo-gap=150", "--delay", "50"}, milliseconds(140)},
    };
    const auto request = Bytes(BuildReadRequest(1, FC_READ_HOLDING, REG_BAUD_RATE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunningSim sim(c.args);
        Line line(sim.slave_path);
        line.Send(request);
        // Takes exactly the eight echoed bytes and leaves the meter's reply for the next read.
        EXPECT_EQ(ToHex(line.Receive(8)), ToHex(request));
        const auto echoed = SteadyClock::now();
        EXPECT_EQ(ToHex(line.Receive(9)), ToHex(WithCrc(Hex("01 03 04 46 16 00 00"))))
            << sim.process.Log();
        EXPECT_GE(SteadyClock::now() - echoed, c.gap_at_least);
        // Bytes that the meter ignores come back all the same, and nothing after them.
        line.Send(Hex("12 34 56"));
        EXPECT_EQ(ToHex(line.Receive(3)), "12 34 56");
        // The wait of 400 ms outlasts the longest configured hold, the 300 ms gap, so a late reply
        // would still be caught.
        EXPECT_EQ(ToHex(line.Receive(1, milliseconds(400))), "") << sim.process.Log();
    }
}

TEST(MeterSim, SplitRepliesGoOutInTwoWrites) {
    RunningSim sim({"--no-link", "--split", "150"});
    Line line(sim.slave_path);
    line.Send(BuildReadRequest(1, FC_READ_HOLDING, REG_BAUD_RATE));
    line.Reply(9);
    const std::string log = sim.process.Log();
    // Nine bytes split into four and five. The line end in the searched text matters: without it,
    // a log line holding the whole reply would match too.
    EXPECT_NE(log.find("tx 01 03 04 46\n"), std::string::npos) << log;
    EXPECT_NE(log.find("tx 16 00 00 0E BF\n"), std::string::npos) << log;
}

TEST(MeterSim, CorruptedCrcSilenceAndNoise) {
    {
        RunningSim sim({"--no-link", "--bad-crc", "--rate", "0"});
        Line line(sim.slave_path);
        line.Send(Request(MC_READ_ENERGY));
        const auto reply = line.Reply(9);
        EXPECT_EQ(DecideReply(MC_READ_ENERGY, reply).kind, ReplyOutcome::Kind::BadFrame);
        // The first 20 characters are seven bytes in hex with the spaces between them, which
        // leaves out the damaged CRC. 42 F6 E6 66 is 123.45, the energy the meter starts with when
        // no option sets it.
        EXPECT_EQ(ToHex(reply).substr(0, 20), "01 04 04 42 F6 E6 66");
    }
    {
        RunningSim sim({"--no-link", "--silent"});
        Line line(sim.slave_path);
        line.Send(Request(MC_READ_ENERGY));
        EXPECT_TRUE(line.Receive(1, milliseconds(500)).empty());
        // The request is logged although nothing is sent back, which tells silence from a request
        // that never arrived.
        EXPECT_NE(sim.process.Log().find("rx 01 04 01 00 00 02 70 37"), std::string::npos);
    }
    {
        RunningSim sim({"--no-link", "--noise"});
        Line line(sim.slave_path);
        EXPECT_EQ(line.Receive(2000, milliseconds(5000)).size(), 2000u)
            << "noise comes without any request";
    }
}

TEST(MeterSim, LinksItsTerminalUntilStopped) {
    struct Case {
        std::vector<std::string> args;
        std::string link;  // empty: no link expected
        int signal;
    };
    const Case cases[] = {
        {{}, "korvane-meter-sim", SIGTERM},
        {{"--name", "bench-meter"}, "bench-meter", SIGINT},
        {{"--name=other"}, "other", SIGHUP},
        {{"--no-link"}, "", SIGTERM},
    };
    for (const Case& c : cases) {
        RunningSim sim(c.args);
        const std::string link = sim.port_dir + "/" + c.link;
        if (c.link.empty()) {
            // Without a link, even the directory for it must not be created.
            EXPECT_FALSE(fs::exists(sim.port_dir));
        } else {
            EXPECT_EQ(fs::read_symlink(link).string(), sim.slave_path);
            struct stat st {};
            ASSERT_EQ(::stat(sim.port_dir.c_str(), &st), 0);
            // The mask drops the file type bits. The directory must be open to its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        // Exit code 0 means that the signal led to an orderly end, which is what gives the
        // simulator its chance to remove the link.
        EXPECT_EQ(sim.process.Stop(c.signal), 0) << sim.process.Log();
        if (!c.link.empty()) {
            // symlink_status looks at the link itself. A plain exists follows it, and would report
            // a leftover link as gone once its terminal has disappeared.
            EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
        }
    }
}

TEST(MeterSim, LeavesOtherEntriesInThePortDirectoryAlone) {
    RunningSim first({});
    const std::string link = first.port_dir + "/korvane-meter-sim";

    // A live link of the same name is refused and left pointing where it did.
    const Finished second = RunToEnd({}, first.port_dir);
    // Code 1 stands for a name that is taken; bad options end with 2.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("already exists"), std::string::npos) << second.err;
    EXPECT_TRUE(second.out.empty());
    EXPECT_EQ(fs::read_symlink(link).string(), first.slave_path);

    // So is a file that is not a link.
    std::ofstream(first.port_dir + "/plain-file") << "x";
    EXPECT_EQ(RunToEnd({"--name", "plain-file"}, first.port_dir).exit_code, 1);
    EXPECT_TRUE(fs::is_regular_file(first.port_dir + "/plain-file"));

    // A link whose terminal is gone is stale and gets replaced.
    const std::string stale = first.port_dir + "/stale";
    fs::create_symlink("/dev/pts/does-not-exist", stale);
    RunningSim replacing({"--name", "stale"}, first.port_dir);
    EXPECT_EQ(fs::read_symlink(stale).string(), replacing.slave_path);
}

// Sets the terminal as an emulator passes its guest's line on (QEMU's serial backend):
// 8 bits, PARENB and PARODD as the guest chose, no input parity check.
void SetLineFlags(const std::string& path, tcflag_t parity_flags) {
    // Settings belong to the terminal, not to the descriptor, so this second descriptor can change
    // them for a Line that is already open. O_NOCTTY keeps the terminal from becoming the test's
    // controlling one.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK);
    tio.c_oflag |= OPOST;
    // With ICANON left on, binary frames would be held back until a line end; with ECHO, bytes
    // would be sent back by the terminal itself.
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    // CSIZE is a field of several bits, so it has to be cleared before CS8 is set.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CRTSCTS | CSTOPB);
    tio.c_cflag |= CS8 | parity_flags;
    ::cfsetspeed(&tio, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0) << std::strerror(errno);
    ::close(fd);
}

TEST(MeterSim, TellsOddParityWithoutTheInputCheck) {
    // Even parity leaves nothing on a pseudo-terminal to tell it from none.
    const struct {
        tcflag_t flags;
        const char* answers_at;
        const char* refuses_at;
    } cases[] = {{PARENB | PARODD, "9600,O", "9600,N"}, {PARENB, "9600,N", "9600,O"}};
    for (const auto& c : cases) {
        // The same terminal flags are tried against a matching and a differing meter setting, each
        // with a fresh simulator.
        for (const char* line_setting : {c.answers_at, c.refuses_at}) {
            RunningSim sim({"--no-link", "--line", line_setting});
            Line line(sim.slave_path);
            SetLineFlags(sim.slave_path, c.flags);
            line.Send(BuildReadRequest(1, FC_READ_HOLDING, REG_METER_NUMBER));
            const auto reply = line.Receive(9);
            // The length is checked first, so that a short or empty reply is never indexed. The
            // value is checked too, since a mismatch may produce bytes rather than silence.
            const bool answered = reply.size() == 9 && DecodeFloat(&reply[3]) == 1.0f;
            // Compares pointers, not text. That works because line_setting is a copy of one of the
            // two pointers in c.
            EXPECT_EQ(answered, line_setting == c.answers_at) << line_setting;
        }
    }
}

// A bus as a scan meets it: meters that keep quiet at another line setting (rather than
// the garbage of the default), one that answers no broadcast, and a log that tells at
// which setting each request came.
TEST(MeterSim, SilentAtOtherSettingsAndDeafToBroadcasts) {
    RunningSim sim({"--no-link", "--address", "3,7", "--ignore-broadcast", "7", "--line", "9600,O",
                    "--mismatch", "silent"});
    Line line(sim.slave_path);
    line.Send(BuildReadRequest(0, FC_READ_HOLDING, REG_METER_NUMBER));
    // The line is still at 9600,N here, so even meter 3, which does take broadcasts, keeps quiet.
    EXPECT_TRUE(line.Receive(1, milliseconds(500)).empty()) << sim.process.Log();

    SetLineFlags(sim.slave_path, PARENB | PARODD);
    // Only meter 3 answers the broadcast, so its reply comes whole.
    line.Send(BuildReadRequest(0, FC_READ_HOLDING, REG_METER_NUMBER));
    const auto broadcast = line.Reply(9);
    EXPECT_EQ(broadcast[0], 3);
    EXPECT_EQ(DecodeFloat(&broadcast[3]), 3.0f);
    // Meter 7 ignores broadcasts only; a request to its own address is answered.
    EXPECT_EQ(ReadValue(line, 7, FC_READ_HOLDING, REG_METER_NUMBER), 7.0f);

    // One request came before the switch to odd parity. The two after it are the broadcast and the
    // read from meter 7.
    const auto counts = sim.RequestsByLine();
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"9600,N", 1}, {"9600,O", 2}}))
        << sim.process.Log();
}

TEST(MeterSim, GapSetsTheSilenceThatEndsARequest) {
    // A request that pauses after its first byte is two pieces at the default gap and one
    // request at a longer one.
    const auto request = BuildReadRequest(1, FC_READ_HOLDING, REG_METER_NUMBER);
    const std::span<const std::uint8_t> bytes(request);
    for (const bool long_gap : {false, true}) {
        RunningSim sim(long_gap ? std::vector<std::string>{"--no-link", "--gap", "1000"}
                                : std::vector<std::string>{"--no-link"});
        Line line(sim.slave_path);
        line.Send(bytes.first(1));
        // The pause must lie between the two gaps: longer than the default, shorter than 1000 ms.
        std::this_thread::sleep_for(milliseconds(100));
        line.Send(bytes.subspan(1));
        // With the long gap the request ends only after a second of silence, so the reply needs a
        // longer wait. With the default gap neither piece is a valid frame and nothing may come.
        EXPECT_EQ(line.Receive(9, milliseconds(long_gap ? 4000 : 500)).size(), long_gap ? 9u : 0u)
            << "gap " << (long_gap ? "1000" : "default");
    }
}

TEST(MeterSim, RefusesBadOptions) {
    TempDir dir;
    // Covers values out of range (256), numbers in a form not accepted (1e3, 1,5), missing values,
    // values given to plain switches, repeated addresses, a range that runs backwards (5:2) and
    // names that would leave the port directory.
    std::vector<std::vector<std::string>> cases = {
        {"--address", "0"},   {"--address", "256"}, {"--address", "x"},   {"--address"},
        {"--delay", "-1"},    {"--split", "1e3"},   {"--energy", "nan"},  {"--energy", "1,5"},
        {"--name", "a/b"},    {"--name", ".."},     {"--silent=1"},       {"--bogus"},
        {"--line", "2400"},   {"--line", "2401,E"}, {"--line", "2400,X"}, {"--line", ",E"},
        {"--echo=yes"},       {"--echo-gap", "-5"}, {"--echo-gap"},       {"--address", "3,3"},
        {"--address", "5:2"}, {"--address", "1,"},  {"--gap", "0"},       {"--mismatch", "x"},
    };
    // Meter 1 alone is on the line.
    cases.push_back({"--ignore-broadcast", "3"});
    for (const auto& args : cases) {
        const Finished run = RunToEnd(args, dir.path() + "/ports");
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_FALSE(run.err.empty()) << args[0];
        EXPECT_TRUE(run.out.empty()) << args[0];
    }
    // Options must be checked before anything is created, so none of the refused runs leaves the
    // directory behind.
    EXPECT_FALSE(fs::exists(dir.path() + "/ports"));
}

}  // namespace
}  // namespace korvane::testing
