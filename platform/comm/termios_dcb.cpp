/*
 * Translates line settings between the kernel's termios2 and a Win32 DCB, and derives the baud
 * rate and character length from a termios2. Both conversions edit what the caller passes in:
 * flags and fields they do not name keep their old values, so a caller reads the terminal first or
 * seeds the DCB with what termios cannot hold. The rate helpers share one ascending table whose
 * positions yield the kernel's codes. Only TerminalBaudRate makes a system call.
 */
#include "platform/comm/termios_dcb.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <optional>

#include "platform/comm/baud_rates.h"

namespace korvane::platform {
namespace {

// termios numbers the standard rates by their place in the list: B50 to B38400 are 1 to
// 15, B57600 to B4000000 are 1 to 15 again with CBAUDEX set.
constexpr std::size_t kPlainCodes = 15;

// Index 16 is the second rate of the upper group: CBAUDEX | (16 - 15 + 1), which is B115200.
constexpr unsigned CodeAt(std::size_t index) {
    return index < kPlainCodes ? static_cast<unsigned>(index + 1)
                               : CBAUDEX | static_cast<unsigned>(index - kPlainCodes + 1);
}

static_assert(kStandardBaudRates.size() == 2 * kPlainCodes);
static_assert(CodeAt(0) == B50 && CodeAt(8) == B1200 && CodeAt(12) == B9600 &&
              CodeAt(14) == B38400 && CodeAt(15) == B57600 && CodeAt(16) == B115200 &&
              CodeAt(21) == B921600 && CodeAt(29) == B4000000);

// The binary search needs the table in ascending order. A rate between entries, such as 250000,
// gives nullopt and is then set through BOTHER.
std::optional<unsigned> StandardRateCode(DWORD rate) {
    const auto* found =
        std::lower_bound(kStandardBaudRates.begin(), kStandardBaudRates.end(), rate);
    if (found == kStandardBaudRates.end() || *found != rate)
        return std::nullopt;
    return CodeAt(static_cast<std::size_t>(found - kStandardBaudRates.begin()));
}

unsigned DataBits(const termios2& t) {
    switch (t.c_cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

}  // namespace

DWORD BaudRateOf(const termios2& t) {
    const unsigned code = t.c_cflag & CBAUD;
    if (code == BOTHER)
        return t.c_ospeed;
    if (code == B0)
        return 0;
    for (std::size_t i = 0; i < kStandardBaudRates.size(); ++i) {
        if (CodeAt(i) == code)
            return kStandardBaudRates[i];
    }
    return t.c_ospeed;
}

unsigned BitsPerCharacter(const termios2& t) {
    // Start bit, data, parity and stop bits: 8N1 gives 1 + 8 + 0 + 1 = 10. CSTOPB counts as two
    // even with five data bits, where the DCB reports one and a half.
    return 1 + DataBits(t) + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

void DcbFromTermios(const termios2& t, DCB& dcb) {
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = BaudRateOf(t);
    dcb.ByteSize = static_cast<BYTE>(DataBits(t));
    if (!(t.c_cflag & PARENB)) {
        dcb.Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb.fParity = (t.c_cflag & PARENB) && (t.c_iflag & INPCK) ? 1 : 0;
    if (!(t.c_cflag & CSTOPB)) {
        dcb.StopBits = ONESTOPBIT;
    } else {
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    }
    // Linux ties CTS output flow and RTS handshaking together in CRTSCTS.
    const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = rtscts ? 1 : 0;
    if (rtscts) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        // The incoming DCB may still hold handshaking from an earlier SetState; with CRTSCTS now
        // off, that would be a false report.
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

void TermiosFromDcb(const DCB& dcb, termios2& t) {
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    t.c_cflag |= CLOCAL | CREAD;
    static constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};
    // ByteSize must be 5 to 8, or the index leaves the array; nothing here checks it.
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    switch (dcb.Parity) {
        case ODDPARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            // CMSPAR makes the parity bit constant: one with PARODD, zero without.
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // PARENB alone adds the parity bit; received parity is checked only with INPCK.
    if (dcb.Parity != NOPARITY && dcb.fParity)
        t.c_iflag |= INPCK;
    if (dcb.StopBits != ONESTOPBIT)
        t.c_cflag |= CSTOPB;
    // Either setting turns on both directions, so CTS flow alone reads back with RTS handshaking
    // too.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        t.c_cflag |= CRTSCTS;
    if (dcb.fOutX)
        t.c_iflag |= IXON;
    if (dcb.fInX)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // One byte makes poll() report input; O_NONBLOCK makes reads return at once.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The rate bits were cleared above, so a standard rate drops a BOTHER left by an earlier
    // odd one; CIBAUD 0 makes the input rate follow the output rate.
    if (const auto code = StandardRateCode(dcb.BaudRate)) {
        t.c_cflag |= *code;
    } else {
        t.c_cflag |= BOTHER;
    }
    // With BOTHER the kernel takes the rate from these fields, and BaudRateOf reads it back from
    // c_ospeed.
    t.c_ispeed = t.c_ospeed = dcb.BaudRate;
}

// Nullopt means the settings could not be read, as for a plain file; B0 gives 0 instead.
std::optional<std::uint32_t> TerminalBaudRate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return std::nullopt;
    return BaudRateOf(t);
}

}  // namespace korvane::platform
