/*
 * Answers the program's file and signal calls from memory while a run is active. A path goes
 * through locate, which sorts it into an error, the directory itself, a name in it, or a place
 * outside; for the last, checkOutside decides whether the real call may go ahead. Descriptors are
 * recognised by their number alone, so those opened here keep working after useMemoryFiles(false),
 * while path and signal calls then go to the real functions. Directory, descriptors and signal
 * state are globals without locks, and the directory and any open descriptors outlast a run until
 * someone clears them.
 */
#include "memory_files.h"

#include "harness.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The real calls, reached through the linker's --wrap.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_close(int fd);
int __real_lstat(const char* path, struct stat* st);
int __real_fstat(int fd, struct stat* st);
int __real_stat(const char* path, struct stat* st);
int __real_faccessat(int dirfd, const char* path, int how, int flags);
long __real_pathconf(const char* path, int name);
int __real_fchmod(int fd, mode_t mode);
int __real_fcntl(int fd, int cmd, ...);
FILE* __real_fdopen(int fd, const char* mode);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_isatty(int fd);
int __real_sigaction(int sig, const struct sigaction* action, struct sigaction* previous);
int __real_sigprocmask(int how, const sigset_t* set, sigset_t* previous);
}

namespace tidelink::fuzz {

namespace {

bool active = false;
MemoryDir dir;

// ---- Names -----------------------------------------------------------------------

struct Place {
    enum What { kOutside, kError, kDirectory, kName } what = kError;
    // The errno value to report when what is kError.
    int error = 0;
    std::string name {};         // for kName: the entry's name, present or not
    bool trailingSlash = false;  // the name was followed by "/"
};

// Walks `path` as the kernel does, from the in-memory directory, which holds no
// directories of its own.
Place locate(const char* path) {
    // With "./a.txt/" the "." is skipped, "a.txt" is the last part since only slashes follow, and
    // trailingSlash is set. "./" runs out of parts and is the directory itself.
    const std::string_view s(path);
    if (s.empty()) return {Place::kError, ENOENT};
    // Tested before the length, so an absolute path that is too long is left to the real call to
    // refuse.
    if (s.front() == '/') return {Place::kOutside};
    // PATH_MAX counts the terminating zero, so a path of exactly that many characters is already
    // too long.
    if (s.size() >= PATH_MAX) return {Place::kError, ENAMETOOLONG};
    std::size_t at = 0;
    for (;;) {
        while (at < s.size() && s[at] == '/') ++at;
        if (at == s.size()) return {Place::kDirectory};  // nothing but "." parts
        const std::size_t end = std::min(s.find('/', at), s.size());
        const std::string_view part = s.substr(at, end - at);
        at = end;
        if (part.size() > kNameMax) return {Place::kError, ENAMETOOLONG};
        if (part == ".") continue;
        if (part == "..") return {Place::kOutside};
        const bool last = s.find_first_not_of('/', at) == std::string_view::npos;
        // Something follows this part, so it would have to be a directory, and no entry is one.
        // "a.txt/../b" therefore fails with ENOTDIR if a.txt exists and ENOENT if not, and its
        // ".." is never reached.
        if (!last) return {Place::kError, dir.contains(std::string(part)) ? ENOTDIR : ENOENT};
        return {Place::kName, 0, std::string(part), at < s.size()};
    }
}

// A name that does not stay in the directory while the code runs: reading a file
// elsewhere by its absolute name is allowed (a put of /dev/null), anything else is a
// finding, and is not done.
void checkOutside(const char* path, bool changes) {
    // Callers come here only for kOutside, so a path without a leading slash is one that climbed
    // out through "..".
    if (path[0] != '/') fail("the program reached out of its directory with '%s'", path);
    if (changes) fail("the program went to change '%s', outside its directory", path);
}

// The entry a name stands for, or why there is none.
std::shared_ptr<MemoryEntry> entryAt(const Place& p, int& error) {
    // The missing name is tested first: "x/" gives ENOENT without an entry x, and ENOTDIR with
    // one. On success error is left as it was.
    const auto found = dir.find(p.name);
    if (found == dir.end()) {
        error = ENOENT;
        return nullptr;
    }
    if (p.trailingSlash) {
        error = ENOTDIR;
        return nullptr;
    }
    return found->second;
}

int failWith(int error) {
    errno = error;
    return -1;
}

// A null entry stands for the directory. Fields not set here are zero, device and inode numbers
// included, so two entries cannot be told apart by them.
void describe(const MemoryEntry* e, struct stat* st) {
    *st = {};
    st->st_nlink = 1;
    if (e == nullptr) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
    } else {
        st->st_mode = (e->kind == Kind::kFifo ? S_IFIFO : S_IFREG) | e->mode;
        st->st_size = static_cast<off_t>(e->content.size());
    }
}

// ---- Descriptors -----------------------------------------------------------------

constexpr int kFirstFd = 1 << 29;  // far above any real descriptor

// The position belongs to the descriptor and the content to the entry. Because the entry is
// shared, a file that is renamed, replaced or unlinked while open can still be read and written.
struct Open {
    bool used = false;
    std::shared_ptr<MemoryEntry> entry;  // none for the directory itself
    std::size_t at = 0;                  // the file position
};
// Slot i is descriptor kFirstFd + i. The vector only grows, and growing may move its elements, so
// an Open pointer must not be kept across openFd.
std::vector<Open> opened;

// Null means "not one of ours", which covers real descriptors and memory ones already closed. A
// second close thus falls through to the real call, which knows no such number.
Open* memoryFd(int fd) {
    if (fd < kFirstFd || fd - kFirstFd >= static_cast<int>(opened.size())) return nullptr;
    Open& o = opened[static_cast<std::size_t>(fd - kFirstFd)];
    return o.used ? &o : nullptr;
}

// Takes the lowest free slot, as the kernel does: with slots 0 and 1 in use, closing the first
// makes the next open return kFirstFd again. A null entry opens the directory.
int openFd(std::shared_ptr<MemoryEntry> entry) {
    std::size_t slot = 0;
    while (slot < opened.size() && opened[slot].used) ++slot;
    if (slot == opened.size()) opened.emplace_back();
    opened[slot] = {true, std::move(entry), 0};
    return kFirstFd + static_cast<int>(slot);
}

ssize_t readFd(void* cookie, char* bytes, std::size_t n) {
    Open* o = memoryFd(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
    if (o == nullptr || o->entry == nullptr) return failWith(o == nullptr ? EBADF : EISDIR);
    const std::string& content = o->entry->content;
    // At or past the end this gives 0, which the stream takes as end of file. With 10 bytes of
    // content and the position at 8, a read of 4096 gets 2, and the next gets 0.
    const std::size_t got = o->at < content.size() ? std::min(n, content.size() - o->at) : 0;
    std::memcpy(bytes, content.data() + o->at, got);
    o->at += got;
    return static_cast<ssize_t>(got);
}

ssize_t writeFd(void* cookie, const char* bytes, std::size_t n) {
    Open* o = memoryFd(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
    if (o == nullptr || o->entry == nullptr) return failWith(o == nullptr ? EBADF : EISDIR);
    std::string& content = o->entry->content;
    // Growing first makes the replace below a pure overwrite of n bytes. Writing 4 bytes at
    // position 3 of a 5-byte file leaves 7 bytes; a gap between the old end and the position is
    // filled with zeros.
    if (content.size() < o->at + n) content.resize(o->at + n);
    content.replace(o->at, n, bytes, n);
    o->at += n;
    return static_cast<ssize_t>(n);
}

int closeFd(int fd) {
    Open* o = memoryFd(fd);
    if (o == nullptr) return failWith(EBADF);
    *o = {};
    return 0;
}

int closeCookie(void* cookie) { return closeFd(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie))); }

// Expects a place of kind kDirectory or kName; the wrapper has dealt with the others. A new entry
// keeps the mode MemoryEntry starts with, as the mode given to open is not passed on.
int openMemory(const Place& p, int flags) {
    const int access = flags & O_ACCMODE;
    if (p.what == Place::kDirectory) {
        if (access != O_RDONLY || (flags & O_CREAT) != 0) return failWith(EISDIR);
        return openFd(nullptr);
    }
    auto found = dir.find(p.name);
    if (found == dir.end()) {
        if ((flags & O_CREAT) == 0) return failWith(ENOENT);
        if (p.trailingSlash) return failWith(EISDIR);
        found = dir.emplace(p.name, std::make_shared<MemoryEntry>()).first;
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        // Only both flags together demand a new name; O_EXCL alone opens an existing entry.
        return failWith(EEXIST);
    } else if (p.trailingSlash) {
        return failWith(ENOTDIR);
    }
    MemoryEntry& e = *found->second;
    // Clears the shared content, so other descriptors on the same entry see it empty too. A FIFO
    // or a read-only open is left alone.
    if (e.kind == Kind::kFile && (flags & O_TRUNC) != 0 && access != O_RDONLY) e.content.clear();
    return openFd(found->second);
}

}  // namespace

void useMemoryFiles(bool on) { active = on; }

// The live directory, not a copy: the harness plants files in it before a run and erases them
// after its checks.
MemoryDir& memoryDir() { return dir; }

// Uses the same walk as the wrapped calls, so a caller's forecast agrees with what they do.
// "a/../b" does not count as leaving, because the walk stops with an error at "a".
bool leavesMemoryFiles(const std::string& path) { return locate(path.c_str()).what == Place::kOutside; }

// Counts open descriptors, not distinct files: one file opened twice counts as 2, and the
// directory counts as well.
std::size_t openMemoryFiles() {
    std::size_t n = 0;
    for (const Open& o : opened) n += o.used ? 1 : 0;
    return n;
}

}  // namespace tidelink::fuzz

// ---- The wrapped calls -----------------------------------------------------------

using namespace tidelink::fuzz;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        std::va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (!active) return __real_open(path, flags, mode);
    const Place p = locate(path);
    if (p.what == Place::kOutside) {
        // O_RDONLY is zero, so any write access, creation or truncation makes this true. fail does
        // not return, so the real open below is reached only by an absolute path opened for
        // reading.
        checkOutside(path, (flags & (O_ACCMODE | O_CREAT | O_TRUNC)) != O_RDONLY);
        return __real_open(path, flags, mode);
    }
    if (p.what == Place::kError) return failWith(p.error);
    // A file the program creates has a name others can guess: without O_EXCL a link
    // planted under it would be followed.
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0)
        fail("the program created '%s' without O_EXCL, which follows a link planted under the name", path);
    return openMemory(p, flags);
}

int __wrap_close(int fd) { return memoryFd(fd) != nullptr ? closeFd(fd) : __real_close(fd); }

// lstat and stat are one here: the directory holds no symbolic links.
static int statMemory(const char* path, struct stat* st, int (*real)(const char*, struct stat*)) {
    // The real function is passed in because outside the directory links do exist, and there lstat
    // and stat differ.
    if (!active) return real(path, st);
    const Place p = locate(path);
    if (p.what == Place::kOutside) {
        checkOutside(path, false);
        return real(path, st);
    }
    if (p.what == Place::kError) return failWith(p.error);
    if (p.what == Place::kDirectory) {
        describe(nullptr, st);
        return 0;
    }
    int error = 0;
    const auto e = entryAt(p, error);
    if (e == nullptr) return failWith(error);
    describe(e.get(), st);
    return 0;
}

int __wrap_lstat(const char* path, struct stat* st) { return statMemory(path, st, __real_lstat); }

int __wrap_stat(const char* path, struct stat* st) { return statMemory(path, st, __real_stat); }

int __wrap_fstat(int fd, struct stat* st) {
    const Open* o = memoryFd(fd);
    if (o == nullptr) return __real_fstat(fd, st);
    describe(o->entry.get(), st);
    return 0;
}

int __wrap_faccessat(int dirfd, const char* path, int how, int flags) {
    if (!active) return __real_faccessat(dirfd, path, how, flags);
    // The in-memory directory is known only as the current folder, so a path relative to a
    // descriptor could not be placed.
    if (dirfd != AT_FDCWD) fail("the program asked about '%s' from a directory descriptor", path);
    const Place p = locate(path);
    if (p.what == Place::kOutside) {
        checkOutside(path, false);
        return __real_faccessat(dirfd, path, how, flags);
    }
    if (p.what == Place::kError) return failWith(p.error);
    if (p.what == Place::kDirectory) return 0;
    int error = 0;
    const auto e = entryAt(p, error);
    if (e == nullptr) return failWith(error);
    // As for the files' owner, who the fuzzer is.
    if ((how & W_OK) != 0 && (e->mode & 0200) == 0) return failWith(EACCES);
    // Only the owner's bits count: mode 0200 refuses R_OK. F_OK is zero and passes both tests, so
    // it asks only whether the entry exists.
    if ((how & R_OK) != 0 && (e->mode & 0400) == 0) return failWith(EACCES);
    return 0;
}

long __wrap_pathconf(const char* path, int name) {
    if (!active || name != _PC_NAME_MAX) return __real_pathconf(path, name);
    const Place p = locate(path);
    if (p.what == Place::kOutside) {
        checkOutside(path, false);
        return __real_pathconf(path, name);
    }
    if (p.what == Place::kError) return failWith(p.error);
    // The limit belongs to the directory, so the name asked about need not exist.
    return static_cast<long>(kNameMax);
}

int __wrap_fchmod(int fd, mode_t mode) {
    Open* o = memoryFd(fd);
    if (o == nullptr) {
        if (active) fail("the program went to change the mode of descriptor %d, outside its directory", fd);
        return __real_fchmod(fd, mode);
    }
    // Masking keeps file type bits out of the mode, since describe combines it with the type. On
    // the directory the change is accepted and dropped.
    if (o->entry != nullptr) o->entry->mode = mode & 07777;
    return 0;
}

int __wrap_fcntl(int fd, int cmd, ...) {
    std::va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);  // as the C library reads it
    va_end(args);
    if (memoryFd(fd) == nullptr) return __real_fcntl(fd, cmd, arg);
    // Setting flags succeeds but stores nothing, and any other command, F_GETFL included, gets
    // EINVAL. Code that needs one of those needs it added here.
    return cmd == F_SETFL || cmd == F_SETFD ? 0 : failWith(EINVAL);
}

FILE* __wrap_fdopen(int fd, const char* mode) {
    if (memoryFd(fd) == nullptr) return __real_fdopen(fd, mode);
    cookie_io_functions_t io {};
    io.read = readFd;
    io.write = writeFd;
    io.close = closeCookie;
    // The cookie is the descriptor's number, not a pointer to its slot, which would dangle once
    // the vector grows. No seek function is set, so these streams cannot be repositioned.
    FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode, io);
    // Unbuffered: the program reads and writes whole chunks, and no buffer is allocated.
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// A file in memory is always on the disk.
int __wrap_fsync(int fd) { return memoryFd(fd) != nullptr ? 0 : __real_fsync(fd); }

int __wrap_rename(const char* from, const char* to) {
    if (!active) return __real_rename(from, to);
    const Place a = locate(from);
    const Place b = locate(to);
    // Both names are checked for leaving the directory before any error is returned, so a bad
    // source cannot hide a target outside.
    if (a.what == Place::kOutside) checkOutside(from, true);
    if (b.what == Place::kOutside) checkOutside(to, true);
    if (a.what == Place::kError) return failWith(a.error);
    if (b.what == Place::kError) return failWith(b.error);
    if (a.what == Place::kDirectory || b.what == Place::kDirectory) return failWith(EBUSY);
    int error = 0;
    auto moved = entryAt(a, error);
    if (moved == nullptr) return failWith(error);
    if (b.trailingSlash) return failWith(ENOTDIR);
    // Needed before the two steps below: with equal names the erase would remove the file just
    // stored.
    if (a.name == b.name) return 0;
    // Replaces an entry already under the new name in one step. Descriptors still open on the old
    // one keep its content.
    dir[b.name] = std::move(moved);
    dir.erase(a.name);
    return 0;
}

int __wrap_unlink(const char* path) {
    if (!active) return __real_unlink(path);
    const Place p = locate(path);
    if (p.what == Place::kOutside) checkOutside(path, true);
    if (p.what == Place::kError) return failWith(p.error);
    if (p.what == Place::kDirectory) return failWith(EISDIR);
    int error = 0;
    if (entryAt(p, error) == nullptr) return failWith(error);
    // Removes the name only; the content lives on while a descriptor holds the entry.
    dir.erase(p.name);
    return 0;
}

// No terminal while the code runs, whatever the fuzzer was started on: the progress
// display stays off, and standard error holds only what the program says.
int __wrap_isatty(int fd) {
    if (!active) return __real_isatty(fd);
    errno = ENOTTY;
    return 0;
}

// No signal comes while the code runs, and its handlers would be installed and taken
// down again with four system calls each run: they are kept here instead, so the code
// sees them as the kernel would keep them, and the signal mask with them.
namespace {
// Zeroed actions mean the default action for each signal, and a zeroed mask blocks none. Nothing
// here resets them between runs, so what one run leaves installed is what the next one finds.
struct sigaction actions[NSIG] {};
sigset_t mask {};
}  // namespace

int __wrap_sigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    if (!active) return __real_sigaction(sig, action, previous);
    if (sig <= 0 || sig >= NSIG) return failWith(EINVAL);
    // Copied out before the new action is stored, since the old one is overwritten there.
    if (previous != nullptr) *previous = actions[sig];
    if (action != nullptr) actions[sig] = *action;
    return 0;
}

int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
    if (!active) return __real_sigprocmask(how, set, previous);
    const sigset_t before = mask;
    if (set != nullptr) {
        if (how == SIG_SETMASK) {
            mask = *set;
        } else if (how == SIG_BLOCK) {
            sigorset(&mask, &mask, set);
        } else {
            // The C library can join two sets but has no call to subtract one, so signals are
            // taken out singly: unblocking SIGINT from a mask of SIGINT and SIGTERM leaves
            // SIGTERM.
            for (int sig = 1; sig < NSIG; ++sig) {
                if (sigismember(set, sig) != 1) continue;
                if (how != SIG_UNBLOCK) return failWith(EINVAL);
                sigdelset(&mask, sig);
            }
        }
    }
    // Written last, so a caller may pass the same object as set and previous: by now set has been
    // read.
    if (previous != nullptr) *previous = before;
    return 0;
}

}  // extern "C"
