/*
 * Carries a file from mkstemp through writes on its descriptor to commit, which syncs, closes and
 * renames it; a failed commit ends in drop, which unlinks it. pending_ says whether the temporary
 * name is still there to remove, so a second drop, as from the destructor, does nothing. The free
 * functions keep no state.
 */
#include "host_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "device_path.h"

namespace tidelink::sim {

// Each step tells the folder's kept listing, so that the next upload into a
// folder of thousands need not read it again.
TempFile::TempFile(const std::string& folder) : folder_(folder), path_(folder + "/" + kTempPrefix + "XXXXXX") {
    changeFolder(folder_, [this] {
        // mkstemp fills in the X's inside path_ itself, so commit and drop later use the real
        // name.
        fd_ = mkstemp(path_.data());
        return fd_ >= 0;
    });
    // mkstemp creates the file with mode 0600.
    if (fd_ >= 0) fchmod(fd_, 0644);
    pending_ = fd_ >= 0;
}

bool TempFile::commit(const std::string& target) {
    bool good = fsync(fd_) == 0;
    good = close(fd_) == 0 && good;
    fd_ = -1;
    const auto move = [this, &target] { return std::rename(path_.c_str(), target.c_str()) == 0; };
    // With folder "/r/B" and target "/r/B/X.TXT", the first 5 characters match "/r/B/" and
    // changeFolder gets "X.TXT".
    const bool beside = target.compare(0, folder_.size() + 1, folder_ + "/") == 0;
    const bool moved = good && (beside ? changeFolder(folder_, move, target.substr(folder_.size() + 1)) : move());
    if (!moved) {
        // drop makes system calls that may overwrite errno, which the caller may want to report.
        const int error = errno;
        drop();
        errno = error;
        return false;
    }
    pending_ = false;
    return true;
}

void TempFile::drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pending_) changeFolder(folder_, [this] { return unlink(path_.c_str()) == 0; });
    pending_ = false;
}

FileCloser::~FileCloser() {
    if (fd >= 0) close(fd);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, or the loop might never end.
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

unsigned long long rootUsage(const std::string& root) {
    namespace fs = std::filesystem;
    unsigned long long total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // is_regular_file follows links, hence the second test.
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) total += it->file_size(ignored);
    }
    return total;
}

unsigned long long fileSize(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
}

}  // namespace tidelink::sim
