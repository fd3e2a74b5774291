// Device paths of the emulated handheld and where they live on the host.
//
// The handheld's file system is a folder on the host (the served root). Each
// drive is a subfolder named by one capital letter: drive B: is ROOT/B. A
// device path is a drive letter and a list of names, shown DOS-style as
// "B:\geoworks\document". Text from the host is resolved in two steps:
//
//  - parsePath works on the text alone: "X:..." starts at the root of drive X
//    (so "C:" is C:\ and "C:foo" is C:\foo), "\..." at the root of the current
//    drive, anything else at the current directory; "." is skipped and ".."
//    drops one name. A ".." at a drive root is an error, never a no-op, and
//    every name is checked (no "/", no ":", no control bytes, no leading dot),
//    so nothing that leaves the served root survives this step.
//  - locate walks the parsed names through the host folders. Names match
//    case-insensitively (ASCII); an exact match wins. Symbolic links are never
//    followed, and entries whose names begin with "." are invisible.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::sim {

struct DevicePath {
    char drive = 'B';
    std::vector<std::string> names;

    bool operator==(const DevicePath&) const = default;
};

enum class PathStatus {
    kOk,
    kInvalidName,  // a name with a forbidden byte, or a wildcard where none may be
    kTooLong,      // a name longer than kMaxName
    kAboveRoot,    // ".." at a drive root
    kNoDrive,      // no folder for that drive letter
    kNotFound,     // a directory on the way does not exist
    kDenied,       // a symbolic link or other entry the device will not enter
};

constexpr std::size_t kMaxName = 255;

// "B:\" for a drive root, "B:\geoworks\document" otherwise.
std::string showPath(const DevicePath& path);

struct Parsed {
    PathStatus status = PathStatus::kOk;
    DevicePath path;
};

// Resolves text against the current directory cwd, by the text alone.
// wildcardLast allows '*' and '?' in the last name (download patterns).
Parsed parsePath(const DevicePath& cwd, std::string_view text, bool wildcardLast = false);

// True for a name the device accepts as one element of a path.
bool validName(std::string_view name, bool wildcard);

enum class Kind { kMissing, kFile, kDirectory, kOther };

struct Located {
    PathStatus status = PathStatus::kOk;
    // Existing names in their case on disk; a missing last name as given.
    DevicePath path;
    std::string host;        // the entry's host path (it may not exist yet)
    std::string hostParent;  // the host folder that holds it
    Kind kind = Kind::kMissing;
};

// Finds path under the served root (an absolute host folder). Only the last
// name may be missing; a missing or non-directory name before it is notFound.
Located locate(const std::string& root, const DevicePath& path);

// The entry of folder (a directory found by locate) whose exact name on disk is
// name, as listFolder gives it: what locate would find, without listing again.
Located entryIn(const Located& folder, const std::string& name);

// Visible entries of a host folder, sorted case-insensitively. The listing is
// kept and read again only when the folder's own times or size move, so a
// change by another process in the same clock tick as the last read (a few
// milliseconds, or a second on a coarse file system), which moves neither, is
// seen only at the folder's next change.
std::vector<std::string> listFolder(const std::string& hostDir);

// The visible entry of a host folder named name: itself if it is there, else
// the first that differs only in case; "" for none.
std::string findInFolder(const std::string& hostDir, std::string_view name);

// The emulator's own change to the entries of a host folder: runs change, and a
// kept listing that was current before it stays so, with the visible name added
// or removed (empty for none; names with a leading dot are never listed).
// Returns what change returned.
bool changeFolder(const std::string& hostDir, const std::function<bool()>& change, const std::string& added = "",
                  const std::string& removed = "");

// DOS-like, case-blind match: '*' any run, '?' one byte; a pattern ending in
// ".*" also matches names without a dot ("*.*" matches every name).
bool matchPattern(std::string_view pattern, std::string_view name);

bool sameName(std::string_view a, std::string_view b);  // ASCII case-blind

}  // namespace tidelink::sim
