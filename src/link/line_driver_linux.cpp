// Linux: the standard rates through their termios codes and any other rate as a
// number, through the kernel's own termios (the header the build names: termios2, or
// the plain one where that carries the speeds), and low-latency mode for USB-serial
// adapters. A UART the kernel's serial core drives is held to the rates its clock
// divides into. Where the kernel's own requests are not there (qemu-user), the C
// library's termios takes over (line_driver_libc.cpp). Kept apart because the kernel's
// termios headers cannot share a file with the C library's <termios.h>.
#include "link/line_driver.h"
#include "link/line_driver_libc.h"
#include "link/uart_divisor.h"
#include "process/signal_safe.h"

#include TIDELINK_KERNEL_TERMIOS

#include <cerrno>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The C libraries disagree on the type of ioctl's request (glibc: unsigned long, musl:
// int); the kernel reads its low 32 bits either way.
template <typename Request>
Request requestType(int (*)(int, Request, ...));
using IoctlRequest = decltype(requestType(&::ioctl));

template <typename Arg>
int kernelRequest(int fd, unsigned long request, Arg* arg) {
    return ::ioctl(fd, static_cast<IoctlRequest>(request), arg);
}

// The settings found at open, for the end. One line per run.
kernel::Termios kept {};
bool haveKept = false;
// requestLowLatency set the flag, and the end clears it again.
bool lowLatencySet = false;
// The kernel refused its own requests as unknown (ENOSYS: qemu-user translates none of
// termios2): the C library's termios instead, for the rates that have a code.
bool libcTermios = false;

// The major numbers of pseudo-terminal slaves: the Unix 98 ones and the old BSD ones.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

// The clock of a UART that the kernel's serial core drives (its sysfs node has a
// uartclk), as TIOCGSERIAL reports it; 0 for any other driver. Such a UART runs at the
// clock divided by a whole number, while the kernel reports the rate asked for back as
// if it were exact. USB adapters are left out: they make their rates otherwise, and
// many report a baud_base of their own making (9600, or none).
unsigned uartBaudBase(int fd) {
    serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.baud_base <= 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    const std::string clock =
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/uartclk";
    if (::access(clock.c_str(), F_OK) != 0) return 0;
    return static_cast<unsigned>(serial.baud_base);
}

// A rate a divisor UART would miss by more than a line bears.
bool missedByUart(int fd, unsigned rate) {
    const unsigned base = uartBaudBase(fd);
    return base != 0 && !rateIsClose(rate, uartRate(base, rate).actual);
}

bool setLibcRate(int fd, unsigned rate) {
    const tcflag_t code = rateCode(rate);
    if (code == BOTHER) {
        errno = 0;
        return false;
    }
    return libc::setSpeedCode(fd, static_cast<unsigned>(code));
}

}  // namespace

bool setLineRate(int fd, unsigned rate) {
    if (missedByUart(fd, rate)) {
        errno = 0;
        return false;
    }
    if (libcTermios) return setLibcRate(fd, rate);
    kernel::Termios t {};
    if (kernelRequest(fd, kernel::kGet, &t) != 0) {
        if (errno != ENOSYS) return false;
        libcTermios = true;
        return setLibcRate(fd, rate);
    }
    // The input speed follows the output speed (CIBAUD clear), whatever another program
    // left there. BOTHER takes the rate from c_ispeed and c_ospeed; with a code the
    // kernel derives them from the code.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= rateCode(rate);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    if (kernelRequest(fd, kernel::kSet, &t) != 0) return false;
    // Read back: a driver may round the rate to what its clock divides into.
    kernel::Termios back {};
    if (kernelRequest(fd, kernel::kGet, &back) != 0) return false;
    if (!rateIsClose(rate, back.c_ospeed) || !rateIsClose(rate, back.c_ispeed)) {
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
    // What the end must undo is noted before the request, and no end comes between the
    // two: one then finds the flag set and noted, or neither. Undoing a request that
    // failed is harmless.
    const InterruptsHeld held;
    lowLatencySet = true;
    lowLatencySet = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

std::string rateAdvice(int fd, unsigned rate) {
    if (const unsigned base = uartBaudBase(fd); base != 0 && missedByUart(fd, rate)) return uartRateAdvice(base, rate);
    if (libcTermios && rateCode(rate) == BOTHER)
        return "Only a rate with a termios code of its own can be set here: the kernel's own terminal requests "
               "(termios2) are not there, as under qemu-user.";
    return "";
}

bool keepLineSettings(int fd) {
    haveKept = kernelRequest(fd, kernel::kGet, &kept) == 0;
    if (!haveKept && errno == ENOSYS) {
        libcTermios = true;
        haveKept = libc::keepSettings(fd);
    }
    return haveKept;
}

void restoreLineSettings(int fd, Unsent unsent) {
    if (!haveKept) return;
    if (libcTermios) {
        libc::restoreSettings(fd, unsent);
    } else if (unsent == Unsent::kDrop) {
        (void)::ioctl(fd, TCFLSH, TCOFLUSH);
        (void)kernelRequest(fd, kernel::kSet, &kept);
    } else {
        (void)kernelRequest(fd, kernel::kSetDrained, &kept);
    }
    if (lowLatencySet) {
        serial_struct serial {};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = static_cast<int>(static_cast<unsigned>(serial.flags) & ~unsigned {ASYNC_LOW_LATENCY});
            (void)::ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
}

bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned group = major(st.st_rdev);  // a macro, in musl and glibc alike
    return (group >= kPtySlaveMajorFirst && group <= kPtySlaveMajorLast) || group == kBsdPtySlaveMajor;
}

dev_t deviceNumber(unsigned major, unsigned minor) { return makedev(major, minor); }

}  // namespace tidelink
