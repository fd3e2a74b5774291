#include "harness.h"

#include "link/line.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tidelink::fuzz {

namespace {

// No run of the code under test takes anywhere near this long; if the line is quiet
// for so long, something deadlocked.
constexpr int kQuietLimitMs = 30000;

std::string scratchDir;  // the work directory's parent
std::string workDir;
int startDir = -1;  // where the fuzzer was started; current outside the runs
std::size_t workNameMax = 255;

// The device's end: feeds `device` while collecting what comes back, until the code's
// end is shut down. Single-threaded with poll, so a full buffer on either side only
// means waiting for the other.
void playDevice(int peer, std::string_view device, std::string& written) {
    std::size_t sent = 0;
    bool hungUp = false;
    char piece[4096];
    for (;;) {
        if (!hungUp && sent == device.size()) {
            ::shutdown(peer, SHUT_WR);
            hungUp = true;
        }
        pollfd p {peer, static_cast<short>(POLLIN | (hungUp ? 0 : POLLOUT)), 0};
        int ready = ::poll(&p, 1, kQuietLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) fail("harness: the line was quiet for %d ms", kQuietLimitMs);
        if (p.revents & POLLIN) {
            ssize_t got = ::recv(peer, piece, sizeof piece, 0);
            if (got == 0) return;  // the code's end was shut down: the run is over
            if (got > 0)
                written.append(piece, static_cast<std::size_t>(got));
            else if (errno != EINTR && errno != EAGAIN)
                fail("harness: recv: %s", std::strerror(errno));
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return;
        }
        if (!hungUp && (p.revents & POLLOUT)) {
            ssize_t put = ::send(peer, device.data() + sent, device.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0)
                sent += static_cast<std::size_t>(put);
            else if (errno != EINTR && errno != EAGAIN)
                fail("harness: send: %s", std::strerror(errno));
        }
    }
}

std::string joinPath(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

Exchange converse(std::string_view device, const std::function<void(int port)>& code) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("harness: socketpair: %s", std::strerror(errno));
    const int port = fds[0];
    const int peer = fds[1];
    Exchange ex;
    std::thread deviceSide(playDevice, peer, device, std::ref(ex.written));
    // The work directory is current only while the code runs: libFuzzer reads and
    // writes its corpus by the paths it was given, between the runs.
    if (::chdir(workDir.c_str()) != 0) fail("harness: cannot enter %s: %s", workDir.c_str(), std::strerror(errno));
    std::string escaped;
    try {
        code(port);
    } catch (const Fatal& fatal) {
        ex.fatal = true;
        ex.message = fatal.what();
    } catch (const std::exception& other) {
        escaped = other.what();
    } catch (...) {
        escaped = "(not a std::exception)";
    }
    if (::fchdir(startDir) != 0) fail("harness: cannot go back: %s", std::strerror(errno));
    ::shutdown(port, SHUT_WR);
    deviceSide.join();
    ::close(port);
    ::close(peer);
    if (!escaped.empty()) fail("an exception other than Fatal escaped: %s", escaped.c_str());
    return ex;
}

void setUp(int* argc, char*** argv) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("harness: cannot send stdout to /dev/null");
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir < 0) fail("harness: cannot open the current directory: %s", std::strerror(errno));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tidelink-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("harness: mkdtemp %s: %s", pattern.c_str(), std::strerror(errno));
    scratchDir = pattern;
    workDir = joinPath(scratchDir, "work");
    if (::mkdir(workDir.c_str(), 0700) != 0) fail("harness: cannot make %s: %s", workDir.c_str(), std::strerror(errno));
    long max = ::pathconf(workDir.c_str(), _PC_NAME_MAX);
    if (max > 0) workNameMax = static_cast<std::size_t>(max);
    // Leave nothing behind after a normal end of the fuzzer.
    std::atexit([] {
        clearWorkDir();
        ::rmdir(workDir.c_str());
        ::rmdir(scratchDir.c_str());
    });

    // A crash report is written while the work directory is current; unless told
    // otherwise, put it where the fuzzer was started, as libFuzzer would.
    bool placed = false;
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = (*argv)[i];
        placed = placed || arg.starts_with("-artifact_prefix=") || arg.starts_with("-exact_artifact_path=");
    }
    if (!placed) {
        char here[4096];
        if (::getcwd(here, sizeof here) == nullptr) fail("harness: getcwd: %s", std::strerror(errno));
        static std::string prefix = std::string("-artifact_prefix=") + here + "/";
        static std::vector<char*> args(*argv, *argv + *argc);
        args.push_back(prefix.data());
        args.push_back(nullptr);
        *argc += 1;
        *argv = args.data();
    }
}

std::string workPath(const std::string& name) { return name.starts_with('/') ? name : joinPath(workDir, name.c_str()); }

std::size_t nameMax() { return workNameMax; }

std::vector<Entry> listWorkDir() {
    std::vector<Entry> entries;
    DIR* dir = ::opendir(workDir.c_str());
    if (dir == nullptr) fail("harness: opendir %s: %s", workDir.c_str(), std::strerror(errno));
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        bool plain = ::lstat(joinPath(workDir, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        entries.push_back({e->d_name, plain});
    }
    ::closedir(dir);
    return entries;
}

bool besideWorkDir() {
    DIR* dir = ::opendir(scratchDir.c_str());
    if (dir == nullptr) return true;
    bool other = false;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strcmp(e->d_name, "work") != 0)
            other = true;
    }
    ::closedir(dir);
    return other;
}

void clearWorkDir() {
    for (const Entry& e : listWorkDir())
        if (e.plain) ::unlink(workPath(e.name).c_str());
}

std::string readFile(const std::string& name) {
    std::string content;
    std::FILE* f = std::fopen(workPath(name).c_str(), "rb");
    if (f == nullptr) fail("harness: cannot read '%s': %s", name.c_str(), std::strerror(errno));
    char piece[4096];
    std::size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, f)) > 0) content.append(piece, got);
    std::fclose(f);
    return content;
}

void writeFile(const std::string& name, std::string_view content) {
    std::FILE* f = std::fopen(workPath(name).c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0)
        fail("harness: cannot write '%s'", name.c_str());
}

void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("\n==tidelink-fuzz== ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
    std::abort();
}

std::string hex(std::string_view bytes, std::size_t limit) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(piece, sizeof piece, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += piece;
    }
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

void checkEnding(const Exchange& ex, bool fatal) {
    if (ex.fatal != fatal)
        fail("the run %s, expected it to %s (%s)", ex.fatal ? "ended in Fatal" : "returned",
             fatal ? "end in Fatal" : "return", ex.message.c_str());
}

void checkWritten(const Exchange& ex, std::string_view expected) {
    if (ex.written == expected) return;
    std::size_t at = 0;
    while (at < ex.written.size() && at < expected.size() && ex.written[at] == expected[at]) ++at;
    fail("the host wrote differently from byte %zu on:\n  wrote    %s\n  expected %s", at,
         hex(std::string_view(ex.written).substr(at), 24).c_str(), hex(expected.substr(at), 24).c_str());
}

void checkDownloadedNames(std::string_view device) {
    if (besideWorkDir()) fail("something was created beside the work directory");
    for (const Entry& e : listWorkDir()) {
        if (!e.plain) fail("'%s' in the work directory is not a plain file", e.name.c_str());
        std::string terminated = e.name + '\0';
        if (device.find(terminated) == std::string_view::npos) {
            if (e.name.size() > 5 && e.name.ends_with(".part"))
                fail("temporary file '%s' was left behind", e.name.c_str());
            fail("file '%s' carries no name the device sent", e.name.c_str());
        }
    }
}

}  // namespace tidelink::fuzz
