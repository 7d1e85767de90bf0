// The mapping between a DCB and the kernel's termios2, kept apart so that it can be checked
// without a real port (a pseudo-terminal forces 8 data bits and no parity).
//
// Includes the kernel's termios header; do not include <termios.h> next to it.
#pragma once

#include <asm/termbits.h>

#include "platform/win32/win32.h"

namespace korvane::platform {

// Sets the DCB fields that termios holds (rate, framing, flow control, XON/XOFF
// characters); the others stay as they are.
void DcbFromTermios(const termios2& t, DCB& dcb);

// Makes t raw (as cfmakeraw, with CLOCAL, CREAD and VMIN 1) and sets from a checked DCB
// the rate (a standard code, or BOTHER for any other), framing and flow control.
void TermiosFromDcb(const DCB& dcb, termios2& t);

DWORD BaudRateOf(const termios2& t);

// Start, data, parity and stop bits of one character.
unsigned BitsPerCharacter(const termios2& t);

}  // namespace korvane::platform
