// Linux: any bit rate through the termios2 interface, and low-latency mode for
// USB-serial adapters. Kept apart because <asm/termbits.h> cannot share a file with
// the C library's <termios.h>.
#include "link/open_posix.h"

#include <asm/termbits.h>
#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace tidelink {

bool setLineRate(int fd, unsigned rate) {
    termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    // BOTHER takes the rate as a number; the kernel maps it to a standard code where
    // one fits. The input speed follows the output speed (CIBAUD clear).
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &t) != 0) return false;
    // Read back: a driver may round the rate to what its clock divides into. Running
    // silently at another rate than the one printed would garble every exchange, so
    // accept only what stays within the 2% a UART tolerates.
    termios2 back {};
    if (::ioctl(fd, TCGETS2, &back) != 0) return false;
    const double ratio = static_cast<double>(back.c_ospeed) / static_cast<double>(rate);
    if (ratio < 0.98 || ratio > 1.02) {
        errno = 0;
        return false;
    }
    return true;
}

void requestLowLatency(int fd) {
    serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;  // ptys and many drivers: no
    const unsigned flags = static_cast<unsigned>(serial.flags);
    if ((flags & ASYNC_LOW_LATENCY) != 0) return;
    serial.flags = static_cast<int>(flags | ASYNC_LOW_LATENCY);
    (void)::ioctl(fd, TIOCSSERIAL, &serial);
}

}  // namespace tidelink
