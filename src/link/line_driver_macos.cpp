// The rate on macOS: the rates that have a termios code (up to 230400) through
// cfsetispeed/cfsetospeed; any other rate through the serial driver's IOSSIOSPEED
// request, which takes the rate as a number once the other settings are made. The
// kept settings put back at the end carry a termios speed again, which undoes it.
#include "link/line_driver.h"
#include "link/line_driver_termios.h"

#include <cerrno>
#include <sys/ioctl.h>

#if __has_include(<IOKit/serial/ioss.h>)
#include <IOKit/serial/ioss.h>
#else
#define IOSSIOSPEED _IOW('T', 2, speed_t)  // the request as <IOKit/serial/ioss.h> defines it
#endif

namespace tidelink {

namespace {

struct Speed {
    unsigned rate;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},       {110, B110},       {134, B134},       {150, B150},     {200, B200},
    {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},     {2400, B2400},   {4800, B4800},
    {7200, B7200},   {9600, B9600},   {14400, B14400},   {19200, B19200},   {28800, B28800}, {38400, B38400},
    {57600, B57600}, {76800, B76800}, {115200, B115200}, {230400, B230400},
};

}  // namespace

bool setLineRate(int fd, unsigned rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate == rate) return setExactSpeed(fd, s.code);
    }
    // The driver refuses (EINVAL) a rate its clock cannot make.
    speed_t speed = rate;
    return ::ioctl(fd, IOSSIOSPEED, &speed) == 0;
}

}  // namespace tidelink
