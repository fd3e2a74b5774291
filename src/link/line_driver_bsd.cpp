// The rate on the BSDs (FreeBSD, NetBSD, OpenBSD, DragonFly): a termios speed there is
// the rate itself, so any rate goes to the driver as it is. The driver refuses what it
// cannot make or rounds it to what its clock divides into, which the read-back catches.
#include "link/line_driver.h"
#include "link/line_driver_termios.h"

#include <cerrno>

namespace tidelink {

bool setLineRate(int fd, unsigned rate) {
    speed_t input = 0;
    speed_t output = 0;
    if (!setTermiosSpeed(fd, static_cast<speed_t>(rate), input, output)) return false;
    if (!rateIsClose(rate, static_cast<unsigned>(input)) || !rateIsClose(rate, static_cast<unsigned>(output))) {
        errno = 0;
        return false;
    }
    return true;
}

}  // namespace tidelink
