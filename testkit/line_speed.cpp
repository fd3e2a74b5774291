/*
 * Reads and sets a terminal's two bit rates by ioctl on the kernel's termios; the setter starts
 * from the current settings, so the others go back as read.
 */
#include "testkit/line_speed.h"

// The kernel's own termios, as the build names it: termios2, or the plain one where
// that carries the speeds (powerpc).
#include TIDELINK_KERNEL_TERMIOS

#include <sys/ioctl.h>

namespace testkit {
namespace {

using KernelTermios = tidelink::kernel::Termios;

bool getKernelTermios(KernelTermios* t, int fd) { return ioctl(fd, tidelink::kernel::kGet, t) == 0; }

tcflag_t codeOf(unsigned rate) {
    const struct {
        unsigned rate;
        tcflag_t code;
    } codes[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto& c : codes)
        if (c.rate == rate) return c.code;
    // With BOTHER the kernel takes the number in c_ospeed or c_ispeed: 250000 out and 9600 in give
    // BOTHER | (B9600 << IBSHIFT).
    return BOTHER;
}

}  // namespace

unsigned terminalOutputSpeed(int fd) {
    KernelTermios t {};
    return getKernelTermios(&t, fd) ? t.c_ospeed : 0;
}

unsigned terminalInputSpeed(int fd) {
    KernelTermios t {};
    return getKernelTermios(&t, fd) ? t.c_ispeed : 0;
}

bool setTerminalSpeeds(int fd, unsigned input, unsigned output) {
    KernelTermios t {};
    if (!getKernelTermios(&t, fd)) return false;
    // Both code fields are cleared first: old bits ORed with the new could name another rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= codeOf(output) | (codeOf(input) << IBSHIFT);
    t.c_ospeed = output;
    t.c_ispeed = input;
    return ioctl(fd, tidelink::kernel::kSet, &t) == 0;
}

}  // namespace testkit
