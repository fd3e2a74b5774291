#include "trace/trace.h"

#include "console/printer.h"
#include "link/fatal.h"
#include "link/line.h"
#include "process/signal_safe.h"
#include "trace/decoder.h"
#include "trace/text_sink.h"
#include "trace/writer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tidelink {

namespace {

// The trace of one run: the file, and the decoder and writer that fill it.
class Trace final : public LineWatcher, public PrinterWatcher {
public:
    // `fd` is the trace's, opened and checked; `path` names it for messages; `named`
    // when it is a file of that name (not standard error), which begin() empties;
    // `created` when the run made it, so that a run that never begins leaves no file.
    Trace(int fd, std::string path, bool named, bool created)
        : fd_(fd), path_(std::move(path)), named_(named), created_(created), writer_(fd, path_) {}

    void begin(const std::string& port, unsigned rate) {
        struct stat st {};
        if (named_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0)
            throw Fatal("Couldn't make the trace file '" + path_ + "': " + std::strerror(errno) + "\n");
        const InterruptsHeld held;  // a signal finds the header written, or no trace begun
        begun_ = true;
        writer_.restartClock();
        char when[64] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        if (::localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
        writer_.commit(
            formatted("# tidelink line trace of %s at %u bit/s, begun %s.\n", quoted(port).c_str(), rate, when) +
            "# Each item: the milliseconds since the trace began, -> to the Omnigo or <- from it, what the\n"
            "# bytes are, and the bytes in hex after '|' (below it when long); ** what the run met there.\n"
            "# Written by tidelink " TIDELINK_VERSION ".\n");
    }

    void sent(const unsigned char* bytes, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) decoder_.byte(From::kHost, bytes[i]);
    }

    void received(unsigned char b) override { decoder_.byte(From::kDevice, b); }

    void idle() override { decoder_.holdOver(); }

    void lost(std::string_view what, int err) override {
        event(std::string("the line is gone (") + std::string(what) +
              (err != 0 ? std::strerror(err) : "the other end closed the line") + ")");
    }

    // A notice the user was given, line by line, where it came.
    void warned(std::string_view text) override {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            if (!line.empty()) event(escaped(line));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
    }

    void signalled(int signal) noexcept {
        if (begun_) writer_.signalled(decoder_, signal);
    }

    void finish() {
        decoder_.finish();
        ::close(fd_);
        // A run whose port never opened leaves no trace of its own behind.
        if (created_ && !begun_) (void)::unlink(path_.c_str());
    }

    bool failed() const { return writer_.failed(); }
    const struct stat& file() const { return file_; }
    void noteFile(const struct stat& st) { file_ = st; }

private:
    // The event stands after what came before it.
    void event(const std::string& what) {
        if (writer_.failed()) return;
        decoder_.holdOver();
        writer_.event(what);
    }

    int fd_;
    std::string path_;
    bool named_;
    bool created_;
    bool begun_ = false;
    struct stat file_ {};
    TraceWriter writer_;
    TraceDecoder decoder_ {writer_};
};

// The trace of this run, once opened; read by a signal handler.
std::atomic<Trace*> active {nullptr};
bool anyFailed = false;

// Why the trace may not go to a file like `st`, or nullptr: a device would get the
// trace's text as if it were its own input, a terminal on its screen, a serial port on
// its line. /dev/null takes it and shows nothing.
const char* refusal(const struct stat& st) {
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return nullptr;
    struct stat null {};
    if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev)
        return nullptr;
    return "it is a terminal or other device, not a file, and the trace would be written onto it";
}

[[noreturn]] void cannotMake(const std::string& shown, const std::string& reason) {
    throw Fatal("Couldn't make the trace file " + shown + ": " + reason + "\n");
}

}  // namespace

void stopTrace() {
    Trace* trace = nullptr;
    {
        const InterruptsHeld held;
        trace = active.exchange(nullptr);
    }
    if (trace == nullptr) return;
    if (lineWatcher() == trace) watchLine(nullptr);
    if (printer().watcher() == trace) printer().watch(nullptr);
    trace->finish();
    anyFailed = anyFailed || trace->failed();
    delete trace;
}

void openTrace(const std::string& path) {
    stopTrace();
    const bool named = path != "-";
    const std::string shown = named ? "'" + path + "'" : "'-' (standard error)";
    int fd = -1;
    bool created = false;
    if (!named) {
        fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) cannotMake(shown, std::strerror(errno));
    } else {
        struct stat st {};
        // Looked at before it is opened: opening a serial port alone may change its
        // modem lines.
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists)
            if (const char* why = refusal(st); why != nullptr) cannotMake(shown, why);
        // Without O_NONBLOCK the open of a FIFO waits for a reader, silently.
        const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENXIO && exists && S_ISFIFO(st.st_mode))
            cannotMake(shown, "it is a FIFO that no program reads; start its reader first");
        if (fd < 0) cannotMake(shown, std::strerror(errno));
        if (const int now = ::fcntl(fd, F_GETFL); now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    struct stat st {};
    const char* why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : refusal(st);
    if (why != nullptr) {
        const std::string reason = why;
        ::close(fd);
        if (created) ::unlink(path.c_str());
        cannotMake(shown, reason);
    }
    auto* trace = new Trace(fd, named ? path : "-", named, created);
    trace->noteFile(st);
    const InterruptsHeld held;
    active.store(trace);
}

void beginTrace(const std::string& port, unsigned rate) {
    Trace* trace = active.load();
    if (trace == nullptr) return;
    trace->begin(port, rate);
    watchLine(trace);
    printer().watch(trace);
}

bool traceFailed() {
    const Trace* trace = active.load();
    return anyFailed || (trace != nullptr && trace->failed());
}

void traceNotice(std::string_view text) {
    if (Trace* trace = active.load(); trace != nullptr && lineWatcher() == trace) trace->warned(text);
}

void traceSignal(int signal) noexcept {
    if (Trace* trace = active.load(); trace != nullptr) trace->signalled(signal);
}

bool isTraceFile(const struct stat& st) {
    const Trace* trace = active.load();
    if (trace == nullptr || !S_ISREG(st.st_mode)) return false;
    return trace->file().st_dev == st.st_dev && trace->file().st_ino == st.st_ino;
}

}  // namespace tidelink
