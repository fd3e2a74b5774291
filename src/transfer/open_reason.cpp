#include "transfer/open_reason.h"

#include "console/printer.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tidelink {

namespace {

// What kind of file `mode` names, for one that is not a regular file.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "Is a directory";
    if (S_ISFIFO(mode)) return "Is a FIFO";
    if (S_ISCHR(mode)) return "Is a character device";
    if (S_ISBLK(mode)) return "Is a block device";
    if (S_ISSOCK(mode)) return "Is a socket";
    return "Is a special file";
}

}  // namespace

void explainUnopened(const char* path, int error) {
    // The path is looked at again: a socket, say, fails to open with a reason that
    // names a device, and a directory opens without one.
    struct stat st {};
    const bool special = ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
    if (special)
        printer().warn(formatted("'%s': %s, not a regular file\n", path, kindOf(st.st_mode)));
    else
        printer().warn(formatted("'%s': %s\n", path, std::strerror(error != 0 ? error : EIO)));
}

}  // namespace tidelink
