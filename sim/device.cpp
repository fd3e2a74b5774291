#include "device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "crc.h"
#include "frame.h"
#include "replace_file.h"

namespace tidelink::sim {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDownload = 0x04;
constexpr std::uint8_t kUpload = 0x01;
constexpr std::uint8_t kXfFirst = 0x06;   // first byte of a download; the host ignores it
constexpr std::uint8_t kNameLead = 0x00;  // byte before an announced name; ignored too
constexpr std::uint8_t kNoMoreFiles = 0x00;
constexpr std::uint8_t kRefuse = 0x00;
constexpr std::size_t kMaxReply = 60000;  // the host holds replies of up to 65,534 bytes
constexpr std::uint8_t kGiveUp = 0x00;    // a block verdict that is neither accept nor reject: the host gives up
// The size travels as 32 bits; the host counts what remains of it unsigned, down to 0.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFF;
constexpr const char* kTempPrefix = ".omnigo-sim-";

// How a command is answered.
enum class Answer {
    kText,      // the handler's text, as a reply
    kPrompted,  // the handler's text and the prompt; an argument too long is refused first
    kNone,      // nothing here: EBOFF has no reply, XF answers in binary
};

// A download ended early because the host did not answer as a host must.
struct Abandon {
    std::string why;
};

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

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isInside(const DevicePath& inner, const DevicePath& outer) {
    if (inner.drive != outer.drive || inner.names.size() < outer.names.size()) return false;
    for (std::size_t i = 0; i < outer.names.size(); ++i) {
        if (!sameName(inner.names[i], outer.names[i])) return false;
    }
    return true;
}

bool hasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// A file written beside its final name and renamed into place once complete,
// so the device never shows a half-stored file. Removed unless committed,
// also when a hangup unwinds the transfer that was filling it.
class TempFile {
public:
    explicit TempFile(const std::string& folder) : path_(folder + "/" + kTempPrefix + "XXXXXX") {
        fd_ = mkstemp(path_.data());
        if (fd_ >= 0) fchmod(fd_, 0644);
        pending_ = fd_ >= 0;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { drop(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Closes the file and renames it to target; false (and removed) on failure.
    bool commit(const std::string& target) {
        bool good = fsync(fd_) == 0;
        good = close(fd_) == 0 && good;
        fd_ = -1;
        if (!good || ::rename(path_.c_str(), target.c_str()) != 0) {
            const int error = errno;
            drop();
            errno = error;
            return false;
        }
        pending_ = false;
        return true;
    }

    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (pending_) unlink(path_.c_str());
        pending_ = false;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool pending_ = false;  // a file of ours exists under path_
};

// Closes a file descriptor when the scope ends, thrown out of or not.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to n bytes and returns how many came; a file that shrank reads
// short, and the rest is filled with zeros so the block can still go out.
std::size_t readChunk(int fd, std::uint8_t* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, data + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    std::memset(data + got, 0, n - got);
    return got;
}

// Bytes held by the regular files under the served root; links are not followed.
unsigned long long rootUsage(const std::string& root) {
    namespace fs = std::filesystem;
    unsigned long long total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) total += it->file_size(ignored);
    }
    return total;
}

unsigned long long fileSize(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
}

DevicePath chooseStart(const std::string& root) {
    DevicePath start;
    struct stat st {};
    for (char d : std::string("BCDEFGHIJKLMNOPQRSTUVWXYZA")) {
        std::string host = root + "/" + std::string(1, d);
        if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            start.drive = d;
            return start;
        }
    }
    return start;  // B:\ even without a drive folder; every command then says so
}

}  // namespace

Device::Device(Config config)
    : config_(std::move(config)), start_(chooseStart(config_.root)), prng_(config_.faults.seed) {
    if (config_.freeSpace >= 0) startUsage_ = rootUsage(config_.root);
    if (!config_.transcriptPath.empty() && !transcript_.open(config_.transcriptPath)) {
        std::fprintf(stderr, "omnigo-sim: cannot write transcript '%s': %s\n", config_.transcriptPath.c_str(),
                     std::strerror(errno));
    }
}

void Device::writeStats() const {
    if (!config_.statsPath.empty()) replaceFile(config_.statsPath, formatStats(stats_));
}

Device::End Device::serve(int fd, int stopFd) {
    Line line(fd, stopFd, config_.paceBps, &transcript_, config_.faults.silentAfter);
    line_ = &line;
    cwd_ = start_;
    afterEboff_ = false;
    afterXf_ = false;
    End end = End::kDisconnected;
    try {
        if (config_.faults.silentAfter == 0u) line.goSilent();
        sendNoise();
        for (;;) {
            std::uint8_t byte = line.readByte();
            if (byte != kEsc) {
                ++stats_.skippedBytes;
                continue;
            }
            if (command() == Step::kDisconnect && config_.endAtDisconnect) {
                line.flush();
                break;
            }
        }
    } catch (const LineDown& down) {
        end = down.stopped ? End::kStopped : End::kHangup;
        if (!down.stopped && config_.onHangup) config_.onHangup();
        transcript_.note(down.stopped ? "stopped" : "hangup");
    }
    transcript_.flush();
    writeStats();
    line_ = nullptr;
    return end;
}

// A host at the wrong bit rate hears noise where replies should be: bytes, but
// never the ";" that would end a reply. It starts when the host first speaks;
// what the host sent meanwhile is served as usual afterwards.
void Device::sendNoise() {
    const Faults& faults = config_.faults;
    if (faults.noiseBytes == 0 && faults.noiseMs == 0) return;
    line_->peekByte();
    // Its own stream, the same in every session, so the block faults do not move.
    Prng noise(faults.seed ^ 0x6E6F6973655F6F6Eull);
    auto next = [&noise] {
        auto byte = static_cast<std::uint8_t>(noise.below(255));
        return static_cast<std::uint8_t>(byte >= ';' ? byte + 1 : byte);
    };
    for (std::uint64_t i = 0; i < faults.noiseBytes; ++i) line_->writeByte(next());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.noiseMs);
    while (std::chrono::steady_clock::now() < until) {
        line_->writeByte(next());
        line_->pause(std::chrono::milliseconds(1));
    }
    line_->flush();
}

void Device::protocolError(const std::string& what) {
    ++stats_.protocolErrors;
    std::fprintf(stderr, "omnigo-sim: host out of step: %s\n", what.c_str());
}

// Reads one argument up to its terminator. Returns false, leaving the ESC
// unread, when a new command starts inside it. Bytes beyond kMaxArgument are
// read and dropped, and tooLong is set.
bool Device::readField(std::string& out, std::uint8_t terminator, bool& tooLong) {
    out.clear();
    for (;;) {
        std::uint8_t byte = line_->peekByte();
        if (byte == kEsc) {
            stats_.skippedBytes += out.size();
            return false;
        }
        line_->readByte();
        if (byte == terminator) return true;
        if (out.size() < kMaxArgument) {
            out += static_cast<char>(byte);
        } else {
            tooLong = true;
            ++stats_.skippedBytes;
        }
    }
}

struct Device::Command {
    std::string_view code;
    int fields;  // "!"-closed fields after the code; 0 when the handler reads what follows itself
    std::string (Device::*run)(const Fields&);
    Answer answer;
    bool disconnects = false;
};

const Device::Command Device::kCommands[] = {
    {"EBON", 1, &Device::startCommands, Answer::kText},
    {"EBOFF", 1, &Device::stopCommands, Answer::kNone},
    {"CD", 1, &Device::changeDirectory, Answer::kPrompted},
    {"LM", 1, &Device::listDirectory, Answer::kPrompted},
    {"FS", 1, &Device::freeSpace, Answer::kPrompted},
    {"AD", 1, &Device::drives, Answer::kPrompted},
    {"RF", 1, &Device::removeFile, Answer::kPrompted},
    {"MV", 2, &Device::rename, Answer::kPrompted},
    {"CP", 2, &Device::copy, Answer::kPrompted},
    {"MD", 1, &Device::makeDirectory, Answer::kPrompted},
    {"RD", 1, &Device::removeDirectory, Answer::kPrompted},
    {"XF", 0, &Device::transfer, Answer::kNone},
    // One byte: the host reads up to three in one go and closes, and anything
    // it leaves on a pty would greet the next session.
    {"EX", 0, &Device::disconnect, Answer::kText, true},
};

Device::Step Device::command() {
    // The code: capitals after the ESC, read until they name a command; a byte
    // that no code continues with ends it as no command.
    std::string code;
    const Command* cmd = nullptr;
    while (cmd == nullptr) {
        std::uint8_t byte = line_->peekByte();
        if (byte == kEsc) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
        line_->readByte();
        code += static_cast<char>(byte);
        bool prefix = false;
        for (const Command& c : kCommands) {
            if (c.code == code) cmd = &c;
            prefix = prefix || c.code.starts_with(code);
        }
        if (!prefix) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
    }

    if (afterEboff_ && code != "XF") protocolError("EBOFF not followed by XF but by " + code);
    if (!afterEboff_ && code == "XF") protocolError("XF without EBOFF before it");
    if (afterXf_ && code != "EBON") protocolError("transfer not closed by EBON but by " + code);
    afterEboff_ = false;
    afterXf_ = false;

    Fields args;
    bool tooLong = false;
    for (int i = 0; i < cmd->fields; ++i) {
        if (!readField(args[static_cast<std::size_t>(i)], '!', tooLong)) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
    }
    std::string text = tooLong && cmd->answer == Answer::kPrompted ? "Name too long\n" : (this->*cmd->run)(args);
    if (cmd->answer == Answer::kPrompted) text += prompt();  // after the handler: CD changes it
    if (cmd->answer != Answer::kNone) reply(text);
    return cmd->disconnects ? Step::kDisconnect : Step::kDone;
}

std::string Device::startCommands(const Fields&) { return "OK"; }

std::string Device::stopCommands(const Fields&) {
    afterEboff_ = true;  // no reply: the transfer request follows at once
    return "";
}

std::string Device::disconnect(const Fields&) {
    cwd_ = start_;
    return "";
}

std::string Device::prompt() const { return showPath(cwd_) + ">"; }

void Device::reply(const std::string& text) {
    std::string wire;
    wire.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n' && config_.crlf) wire += '\r';
        // A ";" or NUL from a host file name would end or cut the reply early.
        wire += (c == ';' || c == '\0') ? '?' : c;
    }
    wire += ';';
    line_->write(wire);
}

// --- File system commands -------------------------------------------------

std::string Device::changeDirectory(const Fields& args) {
    const std::string& arg = args[0];
    if (arg.empty()) return "";
    Parsed parsed = parsePath(cwd_, arg);
    if (parsed.status == PathStatus::kInvalidName || parsed.status == PathStatus::kTooLong) {
        return statusText(parsed.status) + "\n";
    }
    if (parsed.status != PathStatus::kOk) return "Invalid directory\n";
    Located found = locate(config_.root, parsed.path);
    if (found.status == PathStatus::kNoDrive) return "Invalid drive\n";
    if (found.status == PathStatus::kDenied) return "Access denied\n";
    if (found.status != PathStatus::kOk || found.kind != Kind::kDirectory) {
        return "Invalid directory\n";
    }
    cwd_ = found.path;
    return "";
}

std::string Device::listDirectory(const Fields&) {
    Located here = locate(config_.root, cwd_);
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
        return room > 0 ? static_cast<unsigned long long>(room) : 0;
    }
    struct statvfs vfs {};
    const std::string host = config_.root + "/" + std::string(1, drive);
    if (statvfs(host.c_str(), &vfs) != 0) return std::nullopt;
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
        if (locate(config_.root, root).status == PathStatus::kOk) text += std::string(" ") + d + ":";
    }
    return text + "\n";
}

// Where a name given to a command is, present or not; the error reply when it is
// missing or cannot be a path, "" when `found` is filled in.
std::string Device::locateName(const std::string& name, Located& found) {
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
    if (found.kind != Kind::kFile || unlink(found.host.c_str()) != 0) return "Access denied\n";
    return "File deleted\n";
}

// The first of two names, an existing file, for rename and copy; the error reply when
// either name is missing or the first is no file, "" when `source` is found.
std::string Device::sourceFile(const Fields& args, Located& source) {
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
    if (dst.status != PathStatus::kOk || dst.path.names.empty()) {
        return statusText(dst.status == PathStatus::kOk ? PathStatus::kInvalidName : dst.status) + "\n";
    }
    Located target = locate(config_.root, dst.path);
    if (target.status != PathStatus::kOk) return statusText(target.status) + "\n";
    std::string hostTarget = target.host;
    if (target.kind == Kind::kFile && sameFile(source.host, target.host)) {
        hostTarget = target.hostParent + "/" + dst.path.names.back();  // a change of case only
    } else if (target.kind != Kind::kMissing) {
        return (target.kind == Kind::kFile ? "File exists\n" : "Access denied\n");
    }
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

    FileCloser in {open(source.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) return "Access denied\n";
    TempFile out(target.hostParent);
    bool good = out.ok();
    std::uint8_t buffer[16384];
    while (good) {
        line_->checkStop();  // a copy of a large file takes a while
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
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
    if (isInside(cwd_, found.path)) return "Cannot remove current directory\n";
    if (rmdir(found.host.c_str()) != 0) {
        return (errno == ENOTEMPTY || errno == EEXIST ? "Directory not empty\n" : "Access denied\n");
    }
    return "Directory removed\n";
}

// --- Transfers ------------------------------------------------------------

// XF: the direction byte and the name up to its 0x00, then the exchange.
std::string Device::transfer(const Fields&) {
    std::uint8_t direction = line_->peekByte();
    if (direction == kEsc) return "";
    line_->readByte();
    std::string name;
    bool tooLong = false;
    if (!readField(name, 0x00, tooLong)) return "";
    if (direction != kDownload && direction != kUpload) {
        stats_.skippedBytes += 4 + name.size();
        return "";
    }
    if (tooLong) name.clear();  // refused below: no such file, no such name
    afterXf_ = true;
    try {
        if (direction == kDownload)
            download(name);
        else
            upload(name);
    } catch (const Abandon& abandon) {
        protocolError(abandon.why);
    }
    writeStats();
    return "";
}

// The next byte the host owes the sender. An ESC means the host has left the
// transfer for a new command: stop, and leave it for the command reader.
std::uint8_t Device::expectFromHost() {
    if (line_->peekByte() == kEsc) throw Abandon {"command in the middle of a download"};
    return line_->readByte();
}

void Device::download(const std::string& request) {
    std::vector<Located> files;
    Parsed parsed = parsePath(cwd_, request, true);
    if (!request.empty() && parsed.status == PathStatus::kOk && !parsed.path.names.empty()) {
        const std::string pattern = parsed.path.names.back();
        if (hasWildcard(pattern)) {
            DevicePath folder = parsed.path;
            folder.names.pop_back();
            Located dir = locate(config_.root, folder);
            if (dir.status == PathStatus::kOk && dir.kind == Kind::kDirectory) {
                // One listing for all matches: a folder of thousands of files is
                // offered as soon as it is read, not listed again for each one.
                std::size_t seen = 0;
                for (const std::string& name : listFolder(dir.host)) {
                    if (++seen % 256 == 0) line_->checkStop();
                    if (!matchPattern(pattern, name)) continue;
                    Located one = entryIn(dir, name);
                    if (one.status == PathStatus::kOk && one.kind == Kind::kFile) files.push_back(one);
                }
            }
        } else {
            Located one = locate(config_.root, parsed.path);
            if (one.status == PathStatus::kOk && one.kind == Kind::kFile) files.push_back(one);
        }
    }

    line_->writeByte(kXfFirst);
    for (const Located& file : files) {
        FileCloser in {open(file.host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat st {};
        if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
            continue;
        }
        const std::string name = config_.fullNames ? showPath(file.path) : file.path.names.back();
        line_->writeByte(kAccept);  // a file follows
        line_->writeByte(kNameLead);
        line_->write(name);
        line_->writeByte(0x00);
        if (expectFromHost() != kAccept) {
            throw Abandon {"file announcement answered with a byte other than 0xFF"};
        }
        const auto size = static_cast<std::uint32_t>(st.st_size);
        if (sendBody(in.fd, size)) {
            ++stats_.filesSent;
        } else {
            ++stats_.filesSentShort;
            std::fprintf(stderr,
                         "omnigo-sim: %s shrank while it was sent: zeros went in place of what was missing of its "
                         "%u bytes, and the end-of-transfer word said the body is bad\n",
                         file.host.c_str(), static_cast<unsigned>(size));
        }
    }
    line_->writeByte(kNoMoreFiles);
}

// Sends a file body of size bytes from fd. The announced size holds whatever the
// file does meanwhile, so the line stays in step; a file that yields less is made
// up with zeros and marked bad by a nonzero end-of-transfer word, the framing's one
// way to say so. False in that case.
bool Device::sendBody(int fd, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) line_->writeByte(static_cast<std::uint8_t>(size >> (8 * i)));
    std::uint8_t chunk[kChunkSize];
    std::uint32_t remaining = size;
    bool whole = true;
    while (remaining > 0) {
        const std::size_t n = remaining < kChunkSize ? remaining : kChunkSize;
        whole = readChunk(fd, chunk, n) == n && whole;
        sendBlock(chunk, n);
        remaining -= static_cast<std::uint32_t>(n);
    }
    const std::uint8_t endWord = whole ? 0x00 : 0xFF;
    line_->writeByte(endWord);  // end-of-transfer word, both bytes alike
    line_->writeByte(endWord);
    if (expectFromHost() != (whole ? 0x00 : 0x01)) protocolError("end-of-transfer word answered wrongly");
    return whole;
}

// Sends one block until the host accepts it. Each attempt draws its faults
// afresh, so a corrupted block is followed by a resend that may well be good.
void Device::sendBlock(const std::uint8_t* data, std::size_t n) {
    const Faults& faults = config_.faults;
    const std::uint16_t crc = crc16({data, n});
    for (;;) {
        if (prng_.chance(faults.stray)) {
            // The host answers each stray byte with one reject; those come back
            // before the block itself goes out.
            const std::uint64_t count = 1 + prng_.below(3);
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint8_t stray = static_cast<std::uint8_t>(prng_.below(255));
                if (stray >= kBlockStart) ++stray;  // anything but 0x01
                line_->writeByte(stray);
                ++stats_.strayBytes;
            }
            for (std::uint64_t i = 0; i < count; ++i) {
                if (expectFromHost() != kReject) throw Abandon {"stray byte not answered with 0x01"};
            }
        }

        // At most one corruption per attempt: a changed byte and a wrong CRC word
        // together could cancel out and slip past the host. Data is changed with
        // the escape rule kept, so the frame still parses and only the CRC can tell.
        std::vector<std::uint8_t> bad(data, data + n);
        std::uint16_t sent = crc;
        if (n > 0 && prng_.chance(faults.corruptData)) {
            flipOneBit(bad, prng_);  // a single-bit change always shows in the CRC
            ++stats_.dataCorruptions;
        } else if (prng_.chance(faults.corruptCrc)) {
            sent = static_cast<std::uint16_t>(crc ^ (1 + prng_.below(0xFFFF)));
            ++stats_.crcCorruptions;
        } else if (prng_.chance(faults.corruptHigh)) {
            // Damage that only the CRC's high byte can show: in the word itself, or
            // in data whose CRC differs from the true one there alone.
            if (n >= 2 && prng_.below(2) == 0)
                spoilHighByteOnly(bad, prng_);
            else
                sent = spoilHighByte(crc, prng_);
            ++stats_.highCorruptions;
        }
        line_->write(encodeBlock(bad, sent));
        ++stats_.blocksSent;

        const std::uint8_t verdict = expectFromHost();
        if (verdict == kAccept) return;
        if (verdict != kReject) throw Abandon {"block verdict neither 0xFF nor 0x01"};
        ++stats_.rejectsReceived;
    }
}

void Device::storeFailed(const std::string& name, const std::string& why) {
    ++stats_.storesFailed;
    std::fprintf(stderr, "omnigo-sim: upload of '%s' not stored: %s\n", name.c_str(), why.c_str());
}

void Device::upload(const std::string& name) {
    Parsed parsed = parsePath(cwd_, name);
    Located target;
    if (!name.empty() && parsed.status == PathStatus::kOk && !parsed.path.names.empty()) {
        target = locate(config_.root, parsed.path);
    } else {
        target.status = PathStatus::kInvalidName;
    }
    if (target.status != PathStatus::kOk || (target.kind != Kind::kMissing && target.kind != Kind::kFile)) {
        line_->writeByte(kRefuse);
        return;
    }
    // Room for the file: the free space, and what the old file of that name gives
    // back when it is replaced. The size comes only after the go-ahead, so before
    // it a new file can be refused only when there is no room at all.
    const unsigned long long room =
        bytesFree(target.path.drive).value_or(0) + (target.kind == Kind::kFile ? fileSize(target.host) : 0);
    if (room == 0 && target.kind == Kind::kMissing) {
        storeFailed(name, "the drive is full");
        line_->writeByte(kRefuse);
        return;
    }
    TempFile temp(target.hostParent);
    if (!temp.ok()) {
        storeFailed(name, std::string("cannot create a file: ") + std::strerror(errno));
        line_->writeByte(kRefuse);
        return;
    }
    line_->writeByte(kAccept);
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(line_->readByte()) << (8 * i);
    std::string failure;
    if (size > room) {
        failure = std::to_string(size) + " bytes do not fit in " + std::to_string(room) + " bytes";
        failure += target.kind == Kind::kFile ? " (the free space and the file it would replace)" : " free";
    }
    const bool received = receiveBody(temp.fd(), size, failure);
    if (!failure.empty()) {
        storeFailed(name, failure);
    } else if (!received) {
        // A nonzero end word; already reported.
    } else if (!temp.commit(target.host)) {
        storeFailed(name, std::string("cannot put the file in place: ") + std::strerror(errno));
    } else {
        ++stats_.filesReceived;
        return;
    }
    temp.drop();
}

// Receives a file body into fd. A failure (set on entry when the file cannot fit,
// or by a write that fails) means the file cannot be stored: the next block is
// answered with a verdict that is neither accept nor reject, which makes the host
// give up, so no upload that was not stored ever looks complete. True when every
// accepted byte reached fd and the end-of-transfer word was zero.
bool Device::receiveBody(int fd, std::uint32_t size, std::string& failure) {
    const Faults& faults = config_.faults;
    std::uint8_t chunk[kChunkSize];
    std::uint32_t remaining = size;
    auto store = [&](std::size_t n) {
        if (writeAll(fd, chunk, n)) return true;
        failure = std::string("write: ") + std::strerror(errno);
        return false;
    };
    while (remaining > 0) {
        while (line_->readByte() != kBlockStart) {
            line_->writeByte(kReject);
            ++stats_.strayReceived;
        }
        std::size_t n = 0;
        bool overlong = false;
        for (;;) {
            std::uint8_t byte = line_->readByte();
            if (byte == kBlockEnd) break;
            if (byte == kEscape) byte = static_cast<std::uint8_t>(line_->readByte() - 3);
            if (n < kChunkSize)
                chunk[n++] = byte;
            else
                overlong = true;  // never stored; the block is rejected
        }
        std::uint16_t crc = line_->readByte();
        crc = static_cast<std::uint16_t>(crc | (line_->readByte() << 8));
        ++stats_.blocksReceived;
        if (!failure.empty()) {
            line_->writeByte(kGiveUp);
            return false;
        }

        damageReceived(chunk, n, crc);  // left for the check below to find
        bool accept = !overlong && crc == crc16({chunk, n});
        if (accept && ((faults.rejectBlocks.count(uploadBlock_) != 0 && rejectedOnce_.insert(uploadBlock_).second) ||
                       prng_.chance(faults.rejectRate))) {
            accept = false;
            ++stats_.rejectsInjected;
        }
        if (!accept) {
            line_->writeByte(kReject);
            ++stats_.rejectsSent;
            continue;
        }
        // Data beyond the announced size is accepted but not stored.
        const std::size_t keep = n < remaining ? n : remaining;
        if (keep < n) {
            stats_.excessBytes += n - keep;
            protocolError("a block of " + std::to_string(n) + " data bytes where " + std::to_string(remaining) +
                          " remained; the rest is not stored");
        }
        remaining -= static_cast<std::uint32_t>(keep);
        // The verdict goes before the disk write, so the host can go on; but the
        // last block is written first, so that a failing write can still stop it.
        if (remaining == 0 && !store(keep)) {
            line_->writeByte(kGiveUp);
            return false;
        }
        line_->writeByte(kAccept);
        line_->flush();
        ++uploadBlock_;
        if (remaining > 0) store(keep);
    }
    std::uint16_t end = line_->readByte();
    end = static_cast<std::uint16_t>(end | (line_->readByte() << 8));
    line_->writeByte(end == 0 ? 0x00 : 0x01);
    line_->flush();  // before the file is committed to disk
    if (end != 0) protocolError("nonzero end-of-transfer word; upload dropped");
    return end == 0;
}

// With --corrupt-received, damages a block as if the line had changed it on its
// way in: one data bit, the CRC word's high byte, or data whose CRC differs from
// the true one in the high byte alone.
void Device::damageReceived(std::uint8_t* chunk, std::size_t n, std::uint16_t& crc) {
    if (!prng_.chance(config_.faults.corruptReceived)) return;
    const std::uint64_t kind = prng_.below(3);
    if (kind == 0 && n >= 1)
        flipOneBit({chunk, n}, prng_);
    else if (kind == 2 && n >= 2)
        spoilHighByteOnly({chunk, n}, prng_);
    else
        crc = spoilHighByte(crc, prng_);
    ++stats_.receivedCorruptions;
}

}  // namespace tidelink::sim
