// The device's file system commands: CD, LM, FS, AD, RF, MV, CP, MD and RD.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "device.h"
#include "host_files.h"

namespace tidelink::sim {
namespace {

constexpr std::size_t kMaxReply = 60000;  // the host holds replies of up to 65,534 bytes

// PathStatus::kAboveRoot and kNotFound share one text, so the host cannot tell a path that climbs
// past the drive's root from a folder that does not exist. There is no newline here: callers add
// it, and kOk gives an empty string.
std::string statusText(PathStatus status) {
    switch (status) {
        case PathStatus::kOk:
            return "";
        case PathStatus::kInvalidName:
            return "Invalid name";
        case PathStatus::kTooLong:
            return "Name too long";
        case PathStatus::kAboveRoot:
            return "Path not found";
        case PathStatus::kNoDrive:
            return "Invalid drive";
        case PathStatus::kNotFound:
            return "Path not found";
        case PathStatus::kDenied:
            return "Access denied";
    }
    return "Error";
}

// Compares device and inode rather than spelling, so NOTES.TXT and notes.txt count as one file
// when the host's file system treats them so, and two hard links do too. A name that cannot be
// examined equals nothing.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A folder counts as inside itself: B:\A\B is inside B:\A and inside B:\A\B, but not inside
// B:\A\B\C, which has more names.
bool isInside(const DevicePath& inner, const DevicePath& outer) {
    if (inner.drive != outer.drive || inner.names.size() < outer.names.size()) return false;
    for (std::size_t i = 0; i < outer.names.size(); ++i) {
        if (!sameName(inner.names[i], outer.names[i])) return false;
    }
    return true;
}

}  // namespace

std::string Device::changeDirectory(const Fields& args) {
    const std::string& arg = args[0];
    // With no argument the directory stays as it is, and the reply is just the prompt, which shows
    // it.
    if (arg.empty()) return "";
    Parsed parsed = parsePath(cwd_, arg);
    if (parsed.status == PathStatus::kInvalidName || parsed.status == PathStatus::kTooLong) {
        return statusText(parsed.status) + "\n";
    }
    if (parsed.status != PathStatus::kOk) return "Invalid directory\n";
    Located found = locate(config_.root, parsed.path);
    if (found.status == PathStatus::kNoDrive) return "Invalid drive\n";
    if (found.status == PathStatus::kDenied) return "Access denied\n";
    // The kind has to be tested as well as the status, because locate() reports kOk for a last
    // name that does not exist.
    if (found.status != PathStatus::kOk || found.kind != Kind::kDirectory) {
        return "Invalid directory\n";
    }
    // The located path carries the spelling on disk, so "cd docs" into DOCS makes the prompt show
    // DOCS. Every refusal above returns before this, leaving cwd_ untouched.
    cwd_ = found.path;
    return "";
}

std::string Device::listDirectory(const Fields&) {
    Located here = locate(config_.root, cwd_);
    // The current directory may have been deleted or replaced on the host since CD, so it is
    // located anew for each listing.
    if (here.status != PathStatus::kOk || here.kind != Kind::kDirectory) {
        return statusText(here.status == PathStatus::kOk ? PathStatus::kNotFound : here.status) + "\n";
    }
    std::string dirs, files;
    unsigned fileCount = 0;
    unsigned long long total = 0;
    bool cut = false;
    for (const std::string& name : listFolder(here.host)) {
        struct stat st {};
        if (lstat((here.host + "/" + name).c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and devices stay hidden
        // Tested before a row is added, so the rows can pass the limit by one; the gap up to what
        // the host holds leaves room for that row, the heading and the summary. After a cut, the
        // file count and byte total cover only the rows listed.
        if (dirs.size() + files.size() > kMaxReply) {
            cut = true;
            break;
        }
        char row[kMaxName + 64];
        if (S_ISDIR(st.st_mode)) {
            std::snprintf(row, sizeof row, "%-16s %10s\n", name.c_str(), "<DIR>");
            dirs += row;
        } else {
            std::snprintf(row, sizeof row, "%-16s %10lld\n", name.c_str(), static_cast<long long>(st.st_size));
            files += row;
            ++fileCount;
            total += static_cast<unsigned long long>(st.st_size);
        }
    }
    char summary[96];
    std::snprintf(summary, sizeof summary, "%8u file(s) %12llu bytes\n", fileCount, total);
    return " Directory of " + showPath(cwd_) + "\n\n" + dirs + files + (cut ? "(listing cut short)\n" : "") + summary;
}

std::optional<unsigned long long> Device::bytesFree(char drive) const {
    if (config_.freeSpace >= 0) {
        // What was stored since takes room, what was deleted gives it back.
        const long long room =
            config_.freeSpace + static_cast<long long>(startUsage_) - static_cast<long long>(rootUsage(config_.root));
        // With freeSpace 1000000 and 200000 bytes in the root at start, a root now holding 250000
        // leaves 950000, and one shrunk to 150000 leaves 1050000. Growth beyond the configured
        // space gives 0, not a negative number turned huge by the cast.
        return room > 0 ? static_cast<unsigned long long>(room) : 0;
    }
    struct statvfs vfs {};
    const std::string host = config_.root + "/" + std::string(1, drive);
    if (statvfs(host.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast comes
    // first so that the product is computed in the wide type.
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

std::string Device::freeSpace(const Fields&) {
    const std::optional<unsigned long long> bytes = bytesFree(cwd_.drive);
    if (!bytes) return "Invalid drive\n";
    return std::to_string(*bytes) + " bytes free on drive " + std::string(1, cwd_.drive) + ":\n";
}

std::string Device::drives(const Fields&) {
    std::string text = "Drives:";
    for (char d = 'A'; d <= 'Z'; ++d) {
        DevicePath root;
        root.drive = d;
        // A path without names stands for the drive itself, so this only asks whether the root
        // holds a real folder with that letter.
        if (locate(config_.root, root).status == PathStatus::kOk) text += std::string(" ") + d + ":";
    }
    return text + "\n";
}

// Where a name given to a command is, present or not; the error reply when it is
// missing or cannot be a path, "" when `found` is filled in.
std::string Device::locateName(const std::string& name, Located& found) {
    // An empty reply text means success here, and a missing last name is a success too: callers
    // must look at found.kind before they act on the file.
    if (name.empty()) return "Required parameter missing\n";
    Parsed parsed = parsePath(cwd_, name);
    if (parsed.status != PathStatus::kOk) return statusText(parsed.status) + "\n";
    found = locate(config_.root, parsed.path);
    if (found.status != PathStatus::kOk) return statusText(found.status) + "\n";
    return "";
}

std::string Device::removeFile(const Fields& args) {
    Located found;
    if (std::string refused = locateName(args[0], found); !refused.empty()) return refused;
    if (found.kind == Kind::kMissing) return "File not found\n";
    // Folders and special files are refused before unlink is tried; symbolic links have already
    // been turned away by locateName().
    if (found.kind != Kind::kFile || unlink(found.host.c_str()) != 0) return "Access denied\n";
    return "File deleted\n";
}

// The first of two names, an existing file, for rename and copy; the error reply when
// either name is missing or the first is no file, "" when `source` is found.
std::string Device::sourceFile(const Fields& args, Located& source) {
    // The second name is checked first, so a command lacking it gets the missing parameter reply
    // even if the first file does not exist either.
    if (args[1].empty()) return "Required parameter missing\n";
    if (std::string refused = locateName(args[0], source); !refused.empty()) return refused;
    if (source.kind != Kind::kFile) return "File not found\n";
    return "";
}

std::string Device::rename(const Fields& args) {
    const std::string& to = args[1];
    Located source;
    if (std::string refused = sourceFile(args, source); !refused.empty()) return refused;

    Parsed dst = parsePath(cwd_, to);
    // A bare drive root such as "B:\" parses well but has no last name; it is refused here, which
    // names.back() below relies on.
    if (dst.status != PathStatus::kOk || dst.path.names.empty()) {
        return statusText(dst.status == PathStatus::kOk ? PathStatus::kInvalidName : dst.status) + "\n";
    }
    Located target = locate(config_.root, dst.path);
    if (target.status != PathStatus::kOk) return statusText(target.status) + "\n";
    std::string hostTarget = target.host;
    // Renaming NOTES.TXT to notes.txt finds the source itself as the target, and target.host then
    // holds the old spelling. The new host name is therefore built from the name as typed.
    if (target.kind == Kind::kFile && sameFile(source.host, target.host)) {
        hostTarget = target.hostParent + "/" + dst.path.names.back();  // a change of case only
    } else if (target.kind != Kind::kMissing) {
        return (target.kind == Kind::kFile ? "File exists\n" : "Access denied\n");
    }
    // The host's rename would silently replace an existing file, which is why the target's kind is
    // settled first. The leading colons pick the library function over this method.
    if (::rename(source.host.c_str(), hostTarget.c_str()) != 0) return "Access denied\n";
    return "File renamed\n";
}

std::string Device::copy(const Fields& args) {
    const std::string& to = args[1];
    Located source;
    if (std::string refused = sourceFile(args, source); !refused.empty()) return refused;

    Parsed dst = parsePath(cwd_, to);
    if (dst.status != PathStatus::kOk) return statusText(dst.status) + "\n";
    Located target = locate(config_.root, dst.path);
    // Copying NOTES.TXT to B:\DOCS becomes a copy to B:\DOCS\NOTES.TXT, located again because that
    // name may be missing, a file to replace, or a folder, which is refused below.
    if (target.status == PathStatus::kOk && target.kind == Kind::kDirectory) {
        dst.path = target.path;  // COPY NAME DIR copies into DIR
        dst.path.names.push_back(source.path.names.back());
        target = locate(config_.root, dst.path);
    }
    if (target.status != PathStatus::kOk) return statusText(target.status) + "\n";
    if (target.kind == Kind::kFile && sameFile(source.host, target.host)) {
        return "File cannot be copied onto itself\n";
    }
    if (target.kind != Kind::kMissing && target.kind != Kind::kFile) return "Access denied\n";

    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since it was located.
    FileCloser in {open(source.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) return "Access denied\n";
    // The data is gathered in a temporary file in the target's folder, and commit() with the
    // target's name is reached only after the whole source was read and written. line_ must be set
    // by then, as the loop uses it.
    TempFile out(target.hostParent);
    bool good = out.ok();
    std::uint8_t buffer[16384];
    while (good) {
        line_->checkStop();  // a copy of a large file takes a while
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        // End of file (0) leaves good true and goes on to the commit; a read error has just
        // cleared it and ends in "Disk error".
        if (n <= 0) break;
        good = writeAll(out.fd(), buffer, static_cast<std::size_t>(n));
    }
    if (!good || !out.commit(target.host)) return "Disk error\n";
    return "1 file(s) copied\n";
}

std::string Device::makeDirectory(const Fields& args) {
    Located found;
    if (std::string refused = locateName(args[0], found); !refused.empty()) return refused;
    if (found.kind == Kind::kDirectory) return "Directory already exists\n";
    // Only the last name can be missing at this point: a missing parent was already refused as
    // "Path not found", so one mkdir is enough.
    if (found.kind != Kind::kMissing) return "File exists\n";
    if (mkdir(found.host.c_str(), 0755) != 0) return "Unable to create directory\n";
    return "Directory created\n";
}

std::string Device::removeDirectory(const Fields& args) {
    Located found;
    if (std::string refused = locateName(args[0], found); !refused.empty()) return refused;
    if (found.kind == Kind::kMissing) return "Directory not found\n";
    if (found.kind != Kind::kDirectory) return "Not a directory\n";
    if (found.path.names.empty()) return "Access denied\n";
    // Covers the current directory and each folder above it; without it cwd_ could be left naming
    // a folder that is gone.
    if (isInside(cwd_, found.path)) return "Cannot remove current directory\n";
    if (rmdir(found.host.c_str()) != 0) {
        // POSIX allows either error for a folder that still has entries. Names starting with a dot
        // count for rmdir although LM does not show them, so a folder listed as empty can get this
        // reply.
        return (errno == ENOTEMPTY || errno == EEXIST ? "Directory not empty\n" : "Access denied\n");
    }
    return "Directory removed\n";
}

}  // namespace tidelink::sim
