#include "link/port_gone.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

namespace tidelink {

namespace {

std::string notedPath;
dev_t notedDevice = 0;
bool notedReal = false;
// Cleared by the end of the line, which a signal handler may run.
volatile std::sig_atomic_t noted = 0;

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
    // A name that still leads to the same device is a line still there: its far end
    // hung up. udev takes /dev/serial/by-id links away too, and a replugged adapter may
    // come back under the old name as another device.
    struct stat st {};
    if (::stat(notedPath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != notedDevice) return notedPath;
    return "";
}

}  // namespace tidelink
