// Linux: the standard rates through their termios codes and any other rate through the
// termios2 interface, and low-latency mode for USB-serial adapters. Kept apart because
// <asm/termbits.h> cannot share a file with the C library's <termios.h>.
#include "link/open_posix.h"

#include <asm/termbits.h>
#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace tidelink {

namespace {

struct Speed {
    unsigned rate;
    tcflag_t code;
};

// Every rate that has a code of its own. A line set with its code reads back as that
// code on every driver (a pty included), so stty and other tools see the rate; BOTHER
// is only for the rest.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t rateCode(unsigned rate) {
    for (const Speed& s : kSpeeds)
        if (s.rate == rate) return s.code;
    return BOTHER;  // the rate goes as a number in c_ispeed and c_ospeed
}

}  // namespace

bool setLineRate(int fd, unsigned rate) {
    termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    // The input speed follows the output speed (CIBAUD clear). BOTHER takes the rate from
    // c_ispeed and c_ospeed; with a code the kernel derives them from the code.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= rateCode(rate);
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
