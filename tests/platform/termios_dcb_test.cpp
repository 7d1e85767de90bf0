// The DCB to termios mapping, checked on termios records (a pseudo-terminal forces 8 data
// bits and no parity, so it cannot show framing).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::platform
