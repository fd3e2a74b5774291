#include "transfer/local_file.h"

#include "console/printer.h"
#include "process/end_duties.h"
#include "process/signal_safe.h"
#include "trace/trace.h"
#include "transfer/open_reason.h"
#include "transfer/stale_part.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <string_view>
#include <utility>

namespace tidelink {

namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// What the device is told, whatever became of the local file: the blocks go on being
// accepted, so that it goes on to the next file of the get.
constexpr const char* kSkipped =
    "It is skipped: its blocks are accepted and discarded, and the get goes on with the next file.\n";

// An interrupt while a refused file is drained leaves the device inside the transfer,
// where only its own side can end it.
constexpr const char* kLeftInTransfer =
    "The Omnigo was left in the middle of the transfer: quit and restart its transfer program before the next "
    "session.\n";

constexpr const char* kTraceReason = "It is this run's trace file, which a download does not replace.";

bool notSaved = false;  // a get of this run did not save a file

// The file cannot be made: the user is told which and why, the run's ends what
// to say while its blocks are drained, and the Download is left to discard them.
bool cannotCreate(Download& d, const std::string& reason) {
    const std::string shown = printable(d.name);
    printer().warn("Couldn't open local file '" + shown + "'\n" + reason + "\n" + kSkipped);
    d.skipped = true;
    notSaved = true;
    const std::string notice = std::string(printer().interruptLead()) + "The get was interrupted while '" +
                               shownText(d.name) + "' was being skipped. " + kLeftInTransfer;
    InterruptsHeld held;
    sayAtEnd(notice.c_str());
    return false;
}

// A file's modification time to the nanosecond where the system keeps it: Linux and the
// BSDs name the field st_mtim, macOS st_mtimespec; elsewhere whole seconds.
template <class Stat>
std::pair<long long, long> modified(const Stat& st) {
    if constexpr (requires { st.st_mtim.tv_nsec; })
        return {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)};
    else if constexpr (requires { st.st_mtimespec.tv_nsec; })
        return {static_cast<long long>(st.st_mtimespec.tv_sec), static_cast<long>(st.st_mtimespec.tv_nsec)};
    else
        return {static_cast<long long>(st.st_mtime), 0L};
}

// Whether the file changed between the start of the upload and the end of its body.
bool changedSince(const struct stat& start, const struct stat& now) {
    return now.st_size != start.st_size || modified(now) != modified(start);
}

}  // namespace

// ---- Download --------------------------------------------------------------------

bool fileNotSaved() { return notSaved; }

bool mayRequest(const char* request) {
    // A pattern may name other files as well, which the device alone can tell.
    if (std::strpbrk(request, "*?") != nullptr) return true;
    const char* last = request;
    for (const char* c = request; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/' || *c == ':') last = c + 1;
    // "." and "..", which never name a file here, are not looked at: ".." is outside
    // the folder.
    const std::string_view local(last);
    struct stat st {};
    if (local.empty() || local == "." || local == ".." || ::lstat(last, &st) != 0 || !isTraceFile(st)) return true;
    printer().warn("Couldn't open local file '" + printable(last) + "'\n" + kTraceReason +
                   "\nNothing was asked of the Omnigo.\n");
    notSaved = true;
    return false;
}

Download::~Download() {
    if (file != nullptr) std::fclose(file);
    // A fatal error while the file is drained leaves its line for the session's end.
    if (skipped && std::uncaught_exceptions() == 0) {
        InterruptsHeld held;
        sayAtEnd(nullptr);
    }
    if (temp.empty()) return;
    InterruptsHeld held;
    ::unlink(temp.c_str());
    // Cut short by a fatal error on its way to the session's end, which names the file.
    if (std::uncaught_exceptions() > 0)
        removedBeforeEnd();
    else
        removeAtEnd(nullptr);
}

namespace {

// Why the name the device sent makes no local file; empty when it may make one.
std::string nameRefusal(const DeviceName& sent, const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return "The Omnigo sent no usable file name ('" + printable(sent.text) + "').";
    // An Omnigo never names a file like these; taken from the device they would replace
    // a user's hidden file (.bashrc, .ssh) or put line ends and terminal escapes into
    // the folder's names.
    if (name.front() == '.') return "A name that begins with '.' is a hidden file here; none is made from the Omnigo.";
    if (std::any_of(name.begin(), name.end(), isControl))
        return "The name holds control characters (shown as \\xNN); no file is made under it.";
    long nameMax = ::pathconf(".", _PC_NAME_MAX);
    if (sent.overlong || name.size() > static_cast<std::size_t>(nameMax > 0 ? nameMax : NAME_MAX))
        return std::strerror(ENAMETOOLONG);
    return {};
}

// Why what stands under the name now may not be replaced; empty when it may. A regular
// file's mode is kept in `mode`, and `d` notes that it is replaced.
std::string replaceRefusal(Download& d, const std::string& name, mode_t& mode) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (isTraceFile(st)) return kTraceReason;
    if (!S_ISREG(st.st_mode)) return {};
    // Replacing keeps what emptying the old file would have kept: its permissions
    // (without set-id bits, which a device's data must not get), and the refusal to
    // touch a file the user made read-only. A file without any write permission is
    // refused even for root, who could write it: it was made read-only on purpose.
    if ((st.st_mode & 0222) == 0) return std::strerror(EACCES);
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
    mode = st.st_mode & 0777;
    d.replaces = true;
    return {};
}

// Makes the download's hidden temporary file beside the name, known to the ends with
// `notice` from the moment it exists. Returns its descriptor, or -1 with the reason in
// `err`.
int openTemporary(Download& d, const std::string& notice, int& err) {
    static unsigned serial = 0;
    int fd = -1;
    err = 0;
    InterruptsHeld held;
    // The name is predictable, so O_EXCL: a link planted under it is never followed.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        d.temp = partName(++serial);
        fd = ::open(d.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = fd < 0 ? errno : 0;
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd >= 0) removeAtEnd(d.temp.c_str(), notice.c_str());
    return fd;
}

}  // namespace

bool createLocal(Download& d, const DeviceName& sent, const std::string& name) {
    d.name = name;
    if (const std::string refused = nameRefusal(sent, name); !refused.empty()) return cannotCreate(d, refused);
    mode_t mode = 0;  // of the file replaced
    if (const std::string refused = replaceRefusal(d, name, mode); !refused.empty()) return cannotCreate(d, refused);
    // What an end that comes during the download says once the temporary file is gone.
    const std::string notice = std::string(printer().interruptLead()) + "'" + shownText(name) +
                               "' was not saved: the download was interrupted" +
                               (d.replaces ? "; the older file of that name is unchanged.\n" : ".\n");
    int err = 0;
    const int fd = openTemporary(d, notice, err);
    if (fd < 0) {
        d.temp.clear();
        return cannotCreate(d, std::strerror(err));
    }
    if (d.replaces) (void)::fchmod(fd, mode);  // its mode exactly, whatever the umask
    d.file = ::fdopen(fd, "wb");
    if (d.file == nullptr) {
        err = errno;
        ::close(fd);
        return cannotCreate(d, std::strerror(err));
    }
    d.fd = fd;
    return true;
}

void store(Download& d, const unsigned char* data, std::size_t n) {
    d.stored += n;
    if (d.file == nullptr || d.error != 0 || n == 0) return;
    if (std::fwrite(data, 1, n, d.file) != n) d.error = errno != 0 ? errno : EIO;
}

bool finishLocal(Download& d) {
    if (d.skipped) return false;  // said when it was refused
    std::FILE* file = d.file;
    d.file = nullptr;
    if (std::fflush(file) != 0 && d.error == 0) d.error = errno;
    // On the disk before the rename, so that a power cut cannot leave an empty file
    // under the name in place of the old one; a file system that cannot sync at all is
    // no reason to throw the file away.
    if (d.error == 0 && ::fsync(d.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != ENOSYS) d.error = errno;
    if (std::fclose(file) != 0 && d.error == 0) d.error = errno;
    if (d.error == 0) {
        InterruptsHeld held;  // an interrupt now finds the file in place, or removes it
        if (::rename(d.temp.c_str(), d.name.c_str()) != 0) {
            d.error = errno;
        } else {
            removeAtEnd(nullptr);
            d.temp.clear();
            return true;
        }
    }
    printer().warn(formatted("Couldn't write local file '%s' (%s): the file is incomplete and was not kept.\n",
                             d.name.c_str(), std::strerror(d.error)));
    notSaved = true;
    return false;
}

// ---- Upload ----------------------------------------------------------------------

Source::~Source() {
    if (file != nullptr)
        std::fclose(file);
    else if (fd >= 0)
        ::close(fd);
}

bool openSource(Source& src, const char* local) {
    // Non-blocking so that naming a FIFO cannot hang the open; only regular files go.
    src.fd = ::open(local, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (src.fd < 0 || ::fstat(src.fd, &src.start) != 0 || !S_ISREG(src.start.st_mode)) {
        const int error = errno;
        printer().show(formatted("Could not open '%s'.\n", shownLine(local).c_str()));
        explainUnopened(local, error);
        return false;
    }
    if (src.start.st_size > static_cast<off_t>(UINT32_MAX)) {
        printer().show(
            formatted("Could not put '%s': the Omnigo takes files of less than 4 GiB.\n", shownLine(local).c_str()));
        return false;
    }
    (void)::fcntl(src.fd, F_SETFL, 0);
    src.size = static_cast<std::uint32_t>(src.start.st_size);
    src.file = ::fdopen(src.fd, "rb");
    if (src.file == nullptr) {
        const int error = errno;
        printer().show(formatted("Could not open '%s'.\n", shownLine(local).c_str()));
        explainUnopened(local, error);
        return false;
    }
    return true;
}

void readChunk(Source& src, unsigned char* chunk, std::size_t n) {
    const std::size_t got = src.error == 0 ? std::fread(chunk, 1, n, src.file) : 0;
    if (got < n) {
        if (src.error == 0) src.error = std::ferror(src.file) ? (errno != 0 ? errno : EIO) : ENODATA;
        std::memset(chunk + got, 0, n - got);
    }
    src.read += static_cast<std::uint32_t>(got);
}

void closeSource(Source& src) {
    // Only the open file counts: one renamed over the name went out whole as it was.
    if (::fstat(src.fd, &src.end) != 0) src.end = src.start;
    std::fclose(src.file);
    src.file = nullptr;
}

bool reportSent(const Source& src, const char* local) {
    if (src.error != 0) {
        printer().warn(formatted(
            "Could not read all of '%s' (%s): it yielded %u of %u bytes while it was sent, and zeros went in place of "
            "the rest. The copy on the Omnigo, if it kept one, is incomplete: delete it or put the file again.\n",
            local, src.error == ENODATA ? "the file shrank" : std::strerror(src.error), static_cast<unsigned>(src.read),
            static_cast<unsigned>(src.size)));
    } else if (changedSince(src.start, src.end)) {
        printer().warn(formatted(
            "'%s' changed while it was sent (%lld bytes at the start, %lld now, modified since): the copy on the "
            "Omnigo may mix old and new content; put the file again.\n",
            local, static_cast<long long>(src.start.st_size), static_cast<long long>(src.end.st_size)));
    }
    return src.error == 0;
}

}  // namespace tidelink
