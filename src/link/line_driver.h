// What the serial driver is asked for beyond the portable termios flags: the bit rate,
// low latency, the settings kept from before the program touched the line, and whether
// the line is a pseudo-terminal. One implementation per platform, chosen by the build
// (src/sources.cmake): line_driver_linux.cpp (the kernel's own termios, any rate), and
// elsewhere line_driver_termios.cpp (POSIX termios) with the rate from
// line_driver_macos.cpp (IOSSIOSPEED past 230400), line_driver_bsd.cpp (any rate) or
// line_driver_posix.cpp (the standard rates).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tidelink {

// Sets input and output speed of `fd` to exactly `rate` bit/s on top of the settings
// already made. Returns false with errno set, or with errno 0 when the line does not
// take that rate.
bool setLineRate(int fd, unsigned rate);

// What more there is to say when setLineRate refused `rate` with errno 0: the rates
// the line can make near it, and why; "" when the driver tells nothing more.
std::string rateAdvice(int fd, unsigned rate);

// A rate that a driver reads back as `actual` when `wanted` was asked for is good
// enough when it is within 2% of it: a UART's receiver samples each bit near its middle
// and takes that much drift over a 10-bit character. Beyond it the line runs at a
// different rate than the one printed, and every exchange is garbled.
constexpr bool rateIsClose(unsigned wanted, unsigned actual) {
    const std::uint64_t difference = wanted > actual ? wanted - actual : actual - wanted;
    return difference * 50 <= wanted;
}

// Asks the driver to pass received bytes on at once (USB adapters otherwise hold them
// for milliseconds). Refusals are ignored. A flag set here is cleared again by
// restoreLineSettings.
void requestLowLatency(int fd);

// Keeps the line's settings as they are now, rate included, whatever rate it is.
// Returns false with errno set when they cannot be read.
bool keepLineSettings(int fd);

// What happens to bytes written but not yet sent when the settings go back: they go out
// first, at the rate they were written for, or they are dropped (an interrupted run,
// whose handler must not wait on the line).
enum class Unsent { kDrain, kDrop };

// Puts the kept settings back, the low-latency flag included. Does nothing when none
// were kept; refusals are ignored (the line is closed next). Makes only ioctl calls on
// data kept before, so a signal handler may call it.
void restoreLineSettings(int fd, Unsent unsent = Unsent::kDrain);

// True for the slave side of a pseudo-terminal, where no other program's open could
// steal bytes from a cable.
bool isPseudoTerminal(int fd);

// The device number with these two halves, as sysfs writes them ("4:64").
dev_t deviceNumber(unsigned major, unsigned minor);

}  // namespace tidelink
