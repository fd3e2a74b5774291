#include "link/line_driver_libc.h"

#include <cerrno>
#include <termios.h>

namespace tidelink::libc {

namespace {

termios kept {};
bool haveKept = false;

}  // namespace

bool keepSettings(int fd) {
    haveKept = ::tcgetattr(fd, &kept) == 0;
    return haveKept;
}

bool setSpeedCode(int fd, unsigned code) {
    const auto speed = static_cast<speed_t>(code);
    termios t {};
    if (::tcgetattr(fd, &t) != 0) return false;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
    termios back {};
    if (::tcgetattr(fd, &back) != 0) return false;
    if (::cfgetispeed(&back) == speed && ::cfgetospeed(&back) == speed) return true;
    errno = 0;
    return false;
}

void restoreSettings(int fd, Unsent unsent) {
    if (!haveKept) return;
    if (unsent == Unsent::kDrop) (void)::tcflush(fd, TCOFLUSH);
    (void)::tcsetattr(fd, unsent == Unsent::kDrop ? TCSANOW : TCSADRAIN, &kept);
}

}  // namespace tidelink::libc
