// A termios speed set on top of the line's other settings and read back
// (termios_speed.cpp): what the non-Linux line drivers share, and what Linux uses where
// the kernel's termios2 is missing (line_driver_libc.cpp).
#pragma once

#include <termios.h>

namespace tidelink {

// Sets both speeds of `fd` to `speed` and reads back what the driver made of them.
// Returns false with errno set when a request fails.
bool setTermiosSpeed(int fd, speed_t speed, speed_t& input, speed_t& output);

// Sets both speeds to the table code `speed` and requires the driver to keep it
// exactly. Returns false with errno set when a request fails, or with errno 0 when
// the driver made another speed of it.
bool setExactSpeed(int fd, speed_t speed);

}  // namespace tidelink
