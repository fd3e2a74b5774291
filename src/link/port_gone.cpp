#include "link/port_gone.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace tidelink {

namespace {

std::string notedPath;
dev_t notedDevice = 0;
bool notedReal = false;
// Cleared by the end of the line, which a signal handler may run.
volatile std::sig_atomic_t noted = 0;

constexpr int kNodeLooks = 30;
constexpr std::chrono::milliseconds kNodeLookEvery {10};

// A name that still leads to the same device is a line still there. udev takes
// /dev/serial/by-id links away too, and a replugged adapter may come back under the old
// name as another device.
bool nodeStands() {
    struct stat st {};
    return ::stat(notedPath.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == notedDevice;
}

}  // namespace

void notePort(int fd, const std::string& path, bool realPort) {
    struct stat st {};
    noted = 0;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
    notedPath = path;
    notedDevice = st.st_rdev;
    notedReal = realPort;
    noted = 1;
}

void forgetPort() { noted = 0; }

std::string gonePort(int err) {
    if (noted == 0 || !notedReal) return "";
    if (err == ENODEV) return notedPath;
    // The kernel hangs up an unplugged adapter's line before it takes the node away, and
    // the program may wake in between: a node still there is looked at again for a
    // moment. A port whose far end hung up (a real one, with CLOCAL set, hardly does)
    // pays that moment once, at its end.
    for (int look = 0; look < kNodeLooks; ++look) {
        if (!nodeStands()) return notedPath;
        std::this_thread::sleep_for(kNodeLookEvery);
    }
    return "";
}

}  // namespace tidelink
