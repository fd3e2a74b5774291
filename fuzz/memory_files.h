// The fuzz build's work directory: local files in memory.
//
// Creating, renaming and removing a file costs tens of microseconds of system calls,
// which would be most of a fuzzed run. So the fuzz targets link the program with the
// calls it makes on local files wrapped (-Wl,--wrap=open and the like, see
// CMakeLists.txt): while the code under test runs, a relative name is one in the
// directory kept here, which follows the kernel's rules for those calls (O_EXCL,
// rename over an existing name, ENOENT, ENOTDIR, EISDIR, ENAMETOOLONG for a part
// longer than kNameMax). The directory holds files and FIFOs, no folders. A name that
// leads out of it with "..", a change to anything by an absolute name, and a file
// created without O_EXCL (its name may be a planted link) are findings, and never
// reach the disk; reading by an absolute name (a put of /dev/null) goes to
// the real file system, as does everything between the runs.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tidelink::fuzz {

// The longest name the in-memory directory takes, as the usual Linux file systems.
inline constexpr std::size_t kNameMax = 255;

enum class Kind { kFile, kFifo };

struct MemoryEntry {
    Kind kind = Kind::kFile;
    std::string content;
    mode_t mode = 0644;
};
// By name; an entry stays alive while a descriptor of it is open, as an inode does.
using MemoryDir = std::unordered_map<std::string, std::shared_ptr<MemoryEntry>>;

// Whether relative names go to memory (true while the code under test runs).
void useMemoryFiles(bool on);

// The directory's entries, to read, fill or clear between runs.
MemoryDir& memoryDir();

// Whether `path` leads out of the in-memory directory: an absolute name, or ".."
// reached at the directory itself.
bool leavesMemoryFiles(const std::string& path);

// How many local files the code under test has open now.
std::size_t openMemoryFiles();

}  // namespace tidelink::fuzz
