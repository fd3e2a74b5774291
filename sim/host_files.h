// The device's own files on the host: a file stored whole or not at all, and
// the small I/O helpers that the file commands and the upload share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tidelink::sim {

constexpr const char* kTempPrefix = ".omnigo-sim-";  // hidden: the device never lists it

// A file written beside its final name and renamed into place once complete,
// so the device never shows a half-stored file. Removed unless committed,
// also when a hangup unwinds the transfer that was filling it.
class TempFile {
public:
    explicit TempFile(const std::string& folder);  // ok() tells whether it could be made
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { drop(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Closes the file and renames it to target; false (and removed) on failure.
    bool commit(const std::string& target);
    void drop();

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    bool pending_ = false;  // a file of ours exists under path_
};

// Closes a file descriptor when the scope ends, thrown out of or not.
struct FileCloser {
    int fd;
    ~FileCloser();
};

// Writes all n bytes; false when a write fails.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n);

// Bytes held by the regular files under the served root; links are not followed.
unsigned long long rootUsage(const std::string& root);

// The size of a regular file, 0 for anything else or nothing.
unsigned long long fileSize(const std::string& path);

}  // namespace tidelink::sim
