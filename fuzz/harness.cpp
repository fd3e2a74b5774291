#include "harness.h"

#include "link/fatal.h"
#include "memory_line.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/inotify.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tidelink::fuzz {

namespace {

std::string scratchDir;         // the private folder that is current during a run
DIR* scratchEntries = nullptr;  // its entries, read when something came into it
int scratchWatch = -1;          // an inotify descriptor that says so
int startDir = -1;              // where the fuzzer was started; current outside the runs
std::set<std::string> fifos;

// Standard output and error while the code runs: kept in memory, so that a mark's
// flush is no system call.
std::string outText;
std::string errText;
std::FILE* outStream = nullptr;
std::FILE* errStream = nullptr;
std::FILE* realOut = stdout;
std::FILE* realErr = stderr;  // also where fail() reports

ssize_t keep(void* cookie, const char* bytes, std::size_t n) {
    static_cast<std::string*>(cookie)->append(bytes, n);
    return static_cast<ssize_t>(n);
}

std::FILE* keeper(std::string& text) {
    cookie_io_functions_t io {};
    io.write = keep;
    std::FILE* f = ::fopencookie(&text, "w", io);
    if (f == nullptr) fail("harness: fopencookie: %s", std::strerror(errno));
    return f;
}

// A file call that the fuzz build does not wrap reaches the disk, in the private
// folder that is current during the run: each run must leave it empty.
void checkRealFolderEmpty() {
    // One read a run, which finds nothing unless a name came into the folder.
    char events[4096];
    if (::read(scratchWatch, events, sizeof events) <= 0) return;
    ::rewinddir(scratchEntries);
    while (const dirent* entry = ::readdir(scratchEntries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fail(
            "the run left '%s' in the real work folder %s: a file call outside the list wrapped_calls of "
            "fuzz/CMakeLists.txt (%s) reached the disk; wrap it there, in memory_files.cpp or local_calls.cpp",
            entry->d_name, scratchDir.c_str(), TIDELINK_WRAPPED_CALLS);
    }
}

}  // namespace

// Every run allocates hundreds of times. Recording a stack for each allocation and
// filling new memory with a marker byte cost a fifth of a run, so neither is done
// here: a report still shows where the fault is, and a kept input replayed with
// ASAN_OPTIONS=malloc_context_size=30 also shows where its memory came from.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0:max_malloc_fill_size=0"; }

Exchange converse(std::string_view device, const std::function<void(int port)>& code) {
    Exchange ex;
    openMemoryLine(device);
    outText.clear();
    errText.clear();
    stdout = outStream;
    stderr = errStream;
    if (::chdir(scratchDir.c_str()) != 0)
        fail("harness: cannot enter %s: %s", scratchDir.c_str(), std::strerror(errno));
    useMemoryFiles(true);
    std::string escaped;
    try {
        code(kMemoryPort);
    } catch (const Fatal& fatal) {
        ex.fatal = true;
        ex.message = fatal.what();
    } catch (const std::exception& other) {
        escaped = other.what();
    } catch (...) {
        escaped = "(not a std::exception)";
    }
    useMemoryFiles(false);
    if (::fchdir(startDir) != 0) fail("harness: cannot go back: %s", std::strerror(errno));
    checkRealFolderEmpty();
    std::fflush(outStream);
    std::fflush(errStream);
    stdout = realOut;
    stderr = realErr;
    if (!escaped.empty()) fail("an exception other than Fatal escaped: %s", escaped.c_str());
    ex.written.swap(hostWritten());
    ex.out.swap(outText);
    ex.err.swap(errText);
    return ex;
}

void setUp(int* argc, char*** argv) {
    outStream = keeper(outText);
    errStream = keeper(errText);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir < 0) fail("harness: cannot open the current directory: %s", std::strerror(errno));
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tidelink-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("harness: mkdtemp %s: %s", pattern.c_str(), std::strerror(errno));
    scratchDir = pattern;
    scratchEntries = ::opendir(scratchDir.c_str());
    if (scratchEntries == nullptr) fail("harness: opendir %s: %s", scratchDir.c_str(), std::strerror(errno));
    scratchWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (scratchWatch < 0 || ::inotify_add_watch(scratchWatch, scratchDir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        fail("harness: inotify on %s: %s", scratchDir.c_str(), std::strerror(errno));
    std::atexit([] { ::rmdir(scratchDir.c_str()); });

    // A crash report is written while the private folder is current; unless told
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

void keepFifo(const std::string& name) {
    auto entry = std::make_shared<MemoryEntry>();
    entry->kind = Kind::kFifo;
    memoryDir()[name] = entry;
    fifos.insert(name);
}

void writeFile(const std::string& name, std::string_view content) {
    auto entry = std::make_shared<MemoryEntry>();
    entry->content = content;
    memoryDir()[name] = entry;
}

void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("\n==tidelink-fuzz== ", realErr);
    std::vfprintf(realErr, format, args);
    std::fputs("\n", realErr);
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

void checkFiles(const Files& expected) {
    if (openMemoryFiles() != 0) fail("%zu local file(s) were left open", openMemoryFiles());
    MemoryDir& dir = memoryDir();
    for (const auto& [name, entry] : dir) {
        if (fifos.contains(name)) continue;
        if (entry->kind != Kind::kFile) fail("'%s' is not a plain file", name.c_str());
        const auto want = expected.find(name);
        if (want == expected.end()) {
            if (name.ends_with(".part")) fail("temporary file '%s' was left behind", name.c_str());
            fail("'%s' should not be there", name.c_str());
        }
        if (entry->content != want->second)
            fail("'%s' holds %zu bytes that are not the %zu expected ones", name.c_str(), entry->content.size(),
                 want->second.size());
    }
    for (const auto& [name, content] : expected)
        if (!dir.contains(name)) fail("'%s' should be there but is missing", name.c_str());
    std::erase_if(dir, [](const auto& entry) { return !fifos.contains(entry.first); });
}

}  // namespace tidelink::fuzz
