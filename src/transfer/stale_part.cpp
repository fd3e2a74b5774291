#include "transfer/stale_part.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tidelink {

namespace {

// This machine's name as it stands in a temporary file's name: the bytes a file name
// may hold safely (letters, digits, '.', '_', '-'), any other byte as '_', at most 64
// of them, and "localhost" when the system gives none.
const std::string& hostPart() {
    static const std::string part = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string("localhost");
        std::string safe(host, ::strnlen(host, 64));  // and short enough for a name
        for (char& c : safe) {
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '_' || c == '-';
            if (!kept) c = '_';
        }
        return safe;
    }();
    return part;
}

// The process number in a name made by partName on this machine, or 0 for any other
// name: one of another host sharing the folder, or of another shape. The host part
// may hold '-', so the name is read from its end.
pid_t partOwner(const std::string& name) {
    static constexpr std::string_view kTail = ".part";
    const std::string lead = ".tidelink-" + hostPart() + "-";
    if (!name.starts_with(lead) || !name.ends_with(kTail)) return 0;
    const std::string_view rest = std::string_view(name).substr(lead.size(), name.size() - lead.size() - kTail.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view pid = rest.substr(0, dash);
    const std::string_view serial = rest.substr(dash + 1);
    auto allDigits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!allDigits(pid) || !allDigits(serial) || pid.size() > 9 || pid[0] == '0') return 0;
    return static_cast<pid_t>(std::strtol(std::string(pid).c_str(), nullptr, 10));
}

}  // namespace

std::string partName(unsigned serial) {
    return ".tidelink-" + hostPart() + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial) + ".part";
}

void removeStaleParts() {
    // Not again for the folder looked at last: what a killed run left is there before
    // this one's first get into it, and a folder of many files is not read again for
    // every get (a folder left and come back to is read once more).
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
