// The C library's termios on Linux, for where the kernel's own requests with the speeds
// as numbers (termios2) are not there: qemu-user, which runs a binary of another
// architecture, translates the plain requests but none of these. Apart from
// line_driver_linux.cpp, since <termios.h> cannot share a file with the kernel's
// headers. Only the rates that have a termios code can be set this way.
#pragma once

#include "link/line_driver.h"

namespace tidelink::libc {

// Keeps the line's settings as they are now. Returns false with errno set.
bool keepSettings(int fd);

// Sets both speeds to the termios code `code` (a B-constant, the same number in the
// kernel's headers and the C library's) and reads it back. Returns false with errno
// set, or with errno 0 when the driver made another speed of it.
bool setSpeedCode(int fd, unsigned code);

// Puts the kept settings back, as restoreLineSettings does; async-signal-safe.
void restoreSettings(int fd, Unsent unsent);

}  // namespace tidelink::libc
