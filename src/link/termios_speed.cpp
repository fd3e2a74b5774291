// The C library's termios speed set, on every system: the non-Linux line drivers set
// their rates this way, and Linux does where the kernel's termios2 is missing.
#include "link/line_driver_termios.h"

#include <cerrno>

namespace tidelink {

bool setTermiosSpeed(int fd, speed_t speed, speed_t& input, speed_t& output) {
    termios t {};
    if (::tcgetattr(fd, &t) != 0) return false;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
    termios back {};
    if (::tcgetattr(fd, &back) != 0) return false;
    input = ::cfgetispeed(&back);
    output = ::cfgetospeed(&back);
    return true;
}

bool setExactSpeed(int fd, speed_t speed) {
    speed_t input = 0;
    speed_t output = 0;
    if (!setTermiosSpeed(fd, speed, input, output)) return false;
    if (input == speed && output == speed) return true;
    errno = 0;
    return false;
}

}  // namespace tidelink
