// Other POSIX systems: the standard rates through cfsetispeed/cfsetospeed, and the
// settings kept and put back with tcgetattr/tcsetattr.
#include "link/line_driver.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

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

termios kept {};
bool haveKept = false;

}  // namespace

bool setLineRate(int fd, unsigned rate) {
    for (const Speed& s : kSpeeds) {
        if (s.rate != rate) continue;
        termios t {};
        if (::tcgetattr(fd, &t) != 0) return false;
        if (::cfsetispeed(&t, s.code) != 0 || ::cfsetospeed(&t, s.code) != 0) return false;
        if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
        termios back {};
        if (::tcgetattr(fd, &back) != 0) return false;
        if (::cfgetospeed(&back) != s.code || ::cfgetispeed(&back) != s.code) {
            errno = 0;
            return false;
        }
        return true;
    }
    errno = 0;
    return false;
}

void requestLowLatency(int) {}

bool keepLineSettings(int fd) {
    haveKept = ::tcgetattr(fd, &kept) == 0;
    return haveKept;
}

void restoreLineSettings(int fd) {
    if (haveKept) (void)::tcsetattr(fd, TCSADRAIN, &kept);
}

bool isPseudoTerminal(int fd) {
    // The slaves' names: /dev/pts/N on the BSDs, /dev/ttysNNN on macOS, /dev/ttypN on
    // older systems. A real port is /dev/cuaN, /dev/ttyuN, /dev/cu.* or /dev/tty.*.
    const char* name = ::ttyname(fd);
    if (name == nullptr) return false;
    static constexpr const char* kPrefixes[] = {"/dev/pts/", "/dev/ttys", "/dev/ttyp", "/dev/ttyq"};
    for (const char* prefix : kPrefixes) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

// makedev comes with <sys/types.h> on macOS and the BSDs.
dev_t deviceNumber(unsigned major, unsigned minor) { return makedev(major, minor); }

}  // namespace tidelink
