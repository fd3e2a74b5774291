// The rate on POSIX systems that none of the other line_driver_*.cpp files knows: the
// standard rates through their termios codes, and no other.
#include "link/line_driver.h"
#include "link/line_driver_termios.h"

#include <cerrno>

namespace tidelink {

namespace {

struct Speed {
    unsigned rate;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},       {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

}  // namespace

bool setLineRate(int fd, unsigned rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) return setExactSpeed(fd, s.code);
    }
    errno = 0;
    return false;
}

}  // namespace tidelink
