// The DCB to termios mapping, checked on termios records (a pseudo-terminal forces 8 data
// bits and no parity, so it cannot show framing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include <optional>
#include <set>
#include <utility>

#include "platform/comm/baud_rates.h"
#include "platform/comm/termios_dcb.h"

namespace korvane::platform {
namespace {

struct Framing {
    DWORD baud;
    BYTE size;
    BYTE parity;
    BYTE stop;
    bool ctsFlow = false;
    bool xonXoff = false;
};

TEST(TermiosDcb, FramingRoundTripsThroughRawTermios) {
    const Framing cases[] = {
        {9600, 8, NOPARITY, ONESTOPBIT},
        {115200, 7, EVENPARITY, ONESTOPBIT},
        {1200, 6, ODDPARITY, TWOSTOPBITS},
        {300, 5, MARKPARITY, ONE5STOPBITS},
        {250000, 8, SPACEPARITY, ONESTOPBIT},
        {9600, 8, NOPARITY, ONESTOPBIT, true},
        {4800, 8, EVENPARITY, ONESTOPBIT, false, true},
    };
    // A cooked terminal, as a port may be left by another program.
    termios2 t{};
    t.c_iflag = ICRNL | IXON | BRKINT | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = B38400 | CS8 | HUPCL;
    for (const Framing& f : cases) {
        SCOPED_TRACE(testing::Message()
                     << f.baud << " " << int(f.size) << int(f.parity) << int(f.stop));
        DCB in{};
        in.BaudRate = f.baud;
        in.ByteSize = f.size;
        in.Parity = f.parity;
        in.StopBits = f.stop;
        in.fParity = f.parity != NOPARITY;
        in.fOutxCtsFlow = f.ctsFlow;
        in.fRtsControl = f.ctsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        in.fOutX = in.fInX = f.xonXoff;
        in.XonChar = 0x11;
        in.XoffChar = 0x13;
        TermiosFromDcb(in, t);  // on top of the previous case, as on a real port

        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | BRKINT | ISTRIP), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ((t.c_cflag & CBAUD) == BOTHER, f.baud == 250000) << "BOTHER only for odd rates";
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, f.parity == MARKPARITY || f.parity == SPACEPARITY);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, f.parity != NOPARITY);

        DCB out{};
        out.fRtsControl = RTS_CONTROL_ENABLE;
        DcbFromTermios(t, out);
        EXPECT_EQ(out.BaudRate, f.baud);
        EXPECT_EQ(out.ByteSize, f.size);
        EXPECT_EQ(out.Parity, f.parity);
        EXPECT_EQ(out.StopBits, f.stop);
        EXPECT_EQ(out.fParity, in.fParity);
        EXPECT_EQ(out.fOutxCtsFlow, in.fOutxCtsFlow);
        EXPECT_EQ(out.fRtsControl, in.fRtsControl);
        EXPECT_EQ(out.fOutX, in.fOutX);
        EXPECT_EQ(out.fInX, in.fInX);
        EXPECT_EQ(out.XonChar, 0x11);
        EXPECT_EQ(out.XoffChar, 0x13);
        EXPECT_EQ(out.DCBlength, sizeof(DCB));
    }
}

// Each standard rate gets the kernel's own code, so that drivers without custom rates take
// it; the codes are checked against the kernel's names, on both sides of CBAUDEX.
TEST(TermiosDcb, StandardRatesGetTheKernelsCodes) {
    const std::pair<DWORD, unsigned> named[] = {
        {50, B50},           {300, B300},       {1200, B1200},       {2400, B2400},
        {9600, B9600},       {38400, B38400},   {57600, B57600},     {115200, B115200},
        {500000, B500000},   {921600, B921600}, {1152000, B1152000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    const auto codeOf = [](DWORD rate) {
        DCB dcb{};
        dcb.BaudRate = rate;
        dcb.ByteSize = 8;
        termios2 t{};
        TermiosFromDcb(dcb, t);
        EXPECT_EQ(BaudRateOf(t), rate);
        return t.c_cflag & CBAUD;
    };
    for (const auto& [rate, code] : named)
        EXPECT_EQ(codeOf(rate), code) << rate;

    std::set<unsigned> codes;
    for (const std::uint32_t rate : kStandardBaudRates) {
        const unsigned code = codeOf(rate);
        EXPECT_NE(code, BOTHER) << rate;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), kStandardBaudRates.size()) << "two rates share a code";
    EXPECT_TRUE(IsStandardBaudRate(9600));
    EXPECT_FALSE(IsStandardBaudRate(250000));
    EXPECT_EQ(codeOf(250000), BOTHER);
}

// The rate a terminal is set to, read back as the simulated meter reads it.
TEST(TermiosDcb, TerminalBaudRateReadsStandardAndCustomRates) {
    // Its own pseudo-terminal: the shared pair's header brings <termios.h>, which cannot
    // stand beside the kernel's.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    for (const DWORD rate : {2400u, 115200u, 250000u}) {
        termios2 t{};
        ASSERT_EQ(::ioctl(terminal, TCGETS2, &t), 0);
        DCB dcb{};
        dcb.BaudRate = rate;
        dcb.ByteSize = 8;
        TermiosFromDcb(dcb, t);
        ASSERT_EQ(::ioctl(terminal, TCSETS2, &t), 0);
        EXPECT_EQ(TerminalBaudRate(terminal), rate);
    }
    ::close(terminal);
    ::close(master);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(TerminalBaudRate(pipeFds[0]), std::nullopt) << "a pipe is no terminal";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
}  // namespace korvane::platform
