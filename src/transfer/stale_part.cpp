#include "transfer/stale_part.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tidelink {

namespace {

// The process number in a name made as ".tidelink-PID-N.part", or 0 for any other
// name.
pid_t partOwner(const char* name) {
    static constexpr char kLead[] = ".tidelink-";
    static constexpr char kTail[] = ".part";
    if (std::strncmp(name, kLead, sizeof kLead - 1) != 0) return 0;
    const char* at = name + sizeof kLead - 1;
    auto digits = [&at] {
        const char* from = at;
        while (*at >= '0' && *at <= '9') ++at;
        return at - from;
    };
    const char* pidText = at;
    const auto pidDigits = digits();
    if (pidDigits == 0 || pidDigits > 9 || *pidText == '0' || *at++ != '-' || digits() == 0) return 0;
    if (std::strcmp(at, kTail) != 0) return 0;
    return static_cast<pid_t>(std::strtol(pidText, nullptr, 10));
}

}  // namespace

void removeStaleParts() {
    // Once a run for each folder: what a killed run left is there before this one's
    // first get, and a folder of many files is not read again for every get.
    static dev_t lastDevice = 0;
    static ino_t lastInode = 0;
    struct stat here {};
    if (::stat(".", &here) == 0) {
        if (here.st_dev == lastDevice && here.st_ino == lastInode) return;
        lastDevice = here.st_dev;
        lastInode = here.st_ino;
    }
    DIR* dir = ::opendir(".");
    if (dir == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = partOwner(entry->d_name);
        if (owner <= 0 || owner == self) continue;
        // Only ESRCH says the process is gone; EPERM is one that lives under another
        // user.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::lstat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        (void)::unlink(entry->d_name);
    }
    ::closedir(dir);
}

}  // namespace tidelink
