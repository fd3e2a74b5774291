// Every system but Linux: the settings kept and put back with tcgetattr/tcsetattr, and
// pseudo-terminals known by their names. The rate is each system's own: macOS, the BSDs
// and the rest each have a line_driver_*.cpp beside this one for setLineRate.
#include "link/line_driver_termios.h"

#include "link/line_driver.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace tidelink {

namespace {

termios kept {};
bool haveKept = false;

}  // namespace

// The rates these systems make are read back, and nothing more is known of them.
std::string rateAdvice(int, unsigned) { return ""; }

void requestLowLatency(int) {}

bool keepLineSettings(int fd) {
    haveKept = ::tcgetattr(fd, &kept) == 0;
    return haveKept;
}

void restoreLineSettings(int fd, Unsent unsent) {
    if (!haveKept) return;
    if (unsent == Unsent::kDrop) (void)::tcflush(fd, TCOFLUSH);
    (void)::tcsetattr(fd, unsent == Unsent::kDrop ? TCSANOW : TCSADRAIN, &kept);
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
