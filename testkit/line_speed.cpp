#include "testkit/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testkit {
namespace {

bool getTermios2(int fd, termios2* t) { return ioctl(fd, TCGETS2, t) == 0; }

}  // namespace

unsigned terminalOutputSpeed(int fd) {
    termios2 t {};
    return getTermios2(fd, &t) ? t.c_ospeed : 0;
}

unsigned terminalInputSpeed(int fd) {
    termios2 t {};
    return getTermios2(fd, &t) ? t.c_ispeed : 0;
}

}  // namespace testkit
