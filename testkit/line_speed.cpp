#include "testkit/line_speed.h"

// The kernel's own headers: the C library's <sys/ioctl.h> does not bring the termios2
// requests everywhere.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testkit {
namespace {

bool getTermios2(int fd, termios2* t) { return ioctl(fd, TCGETS2, t) == 0; }

tcflag_t codeOf(unsigned rate) {
    const struct {
        unsigned rate;
        tcflag_t code;
    } codes[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto& c : codes)
        if (c.rate == rate) return c.code;
    return BOTHER;
}

}  // namespace

unsigned terminalOutputSpeed(int fd) {
    termios2 t {};
    return getTermios2(fd, &t) ? t.c_ospeed : 0;
}

unsigned terminalInputSpeed(int fd) {
    termios2 t {};
    return getTermios2(fd, &t) ? t.c_ispeed : 0;
}

bool setTerminalSpeeds(int fd, unsigned input, unsigned output) {
    termios2 t {};
    if (!getTermios2(fd, &t)) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= codeOf(output) | (codeOf(input) << IBSHIFT);
    t.c_ospeed = output;
    t.c_ispeed = input;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace testkit
