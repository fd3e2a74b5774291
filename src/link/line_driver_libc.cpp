/*
 * Holds one snapshot of the line's termios in static storage, which restoreSettings puts back
 * without allocating, whatever speeds setSpeedCode has set since.
 */
#include "link/line_driver_libc.h"

#include "link/line_driver_termios.h"

#include <cerrno>
#include <termios.h>

namespace tidelink::libc {

namespace {

termios kept {};
bool haveKept = false;

}  // namespace

bool keepSettings(int fd) {
    // A failed read also voids an earlier snapshot, so restoreSettings then does nothing.
    haveKept = ::tcgetattr(fd, &kept) == 0;
    return haveKept;
}

bool setSpeedCode(int fd, unsigned code) { return setExactSpeed(fd, static_cast<speed_t>(code)); }

void restoreSettings(int fd, Unsent unsent) {
    if (!haveKept) return;
    // Flushed first, then set with TCSANOW: TCSADRAIN would wait for unsent output.
    if (unsent == Unsent::kDrop) (void)::tcflush(fd, TCOFLUSH);
    (void)::tcsetattr(fd, unsent == Unsent::kDrop ? TCSANOW : TCSADRAIN, &kept);
}

}  // namespace tidelink::libc
