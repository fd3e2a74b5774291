#include "trace/writer.h"

#include "console/printer.h"
#include "link/line.h"
#include "process/signal_safe.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tidelink {

namespace {

// The columns of an item: its hex stands after "| " in column 61 when it fits there,
// else on lines of 32 bytes below it after 16 blanks and "| ".
constexpr std::size_t kHexColumn = 60;
constexpr std::size_t kHexBeside = 12;
constexpr std::size_t kHexPerLine = 32;
constexpr const char* kHexIndent = "                | ";

// One item, laid out: the stamp of its first byte, the side, "... " for a continuation,
// what it is (written by `what` into the sink), how long it took when that was a
// millisecond or more, and its `n` bytes in hex.
template <class What>
void layOut(TextSink& out, double first, double span, From from, bool continued, const What& what,
            const unsigned char* raw, std::size_t n) {
    out.stamp(first);
    out.put(from == From::kHost ? "-> " : "<- ");
    if (continued) out.put("... ");
    what(out);
    if (span >= 1.0) {
        out.put(" (over ");
        out.tenths(span);
        out.put(" ms)");
    }
    if (n <= kHexBeside && out.column() < kHexColumn) {
        out.padTo(kHexColumn);
        out.put("| ");
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out.put(' ');
            out.hex(raw[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kHexPerLine == 0) {
                out.put('\n');
                out.put(kHexIndent);
            } else {
                out.put(' ');
            }
            out.hex(raw[i]);
        }
    }
    out.put('\n');
}

// Text built in a fixed buffer and written out as it fills, for a signal handler, which
// may not allocate.
class FixedSink final : public TextSink {
public:
    explicit FixedSink(int fd) : fd_(fd) {}
    ~FixedSink() { flush(); }
    FixedSink(const FixedSink&) = delete;
    FixedSink& operator=(const FixedSink&) = delete;

private:
    void write(char c) override {
        if (used_ == sizeof text_) flush();
        text_[used_++] = c;
    }
    void flush() {
        if (used_ > 0) (void)writeAll(fd_, text_, used_);
        used_ = 0;
    }

    int fd_;
    char text_[1024];
    std::size_t used_ = 0;
};

}  // namespace

TraceWriter::TraceWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), start_(std::chrono::steady_clock::now()) {}

double TraceWriter::now() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void TraceWriter::taken(unsigned char byte) {
    const double ms = now();
    if (fresh_) first_ = ms;
    fresh_ = false;
    last_ = ms;
    const std::size_t n = pending_.load(std::memory_order_relaxed);
    raw_[n] = byte;
    std::atomic_signal_fence(std::memory_order_release);
    pending_.store(n + 1, std::memory_order_relaxed);
}

bool TraceWriter::full() const { return pending_.load(std::memory_order_relaxed) == kPendingMost; }

void TraceWriter::item(From from, bool continued, std::string_view what, bool) {
    StringSink out;
    layOut(
        out, first_, last_ - first_, from, continued, [&](TextSink& o) { o.put(what); }, raw_,
        pending_.load(std::memory_order_relaxed));
    commit(out.text);
    fresh_ = true;
}

void TraceWriter::event(std::string_view what) {
    if (failed_) return;
    StringSink out;
    out.stamp(now());
    out.put("** ");
    out.put(what);
    out.put('\n');
    commit(out.text);
}

void TraceWriter::signalled(const TraceDecoder& decoder, int signal) noexcept {
    if (failed_) return;
    FixedSink out(fd_);
    const std::size_t n = pending_.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
    if (n > 0) {
        const auto what = [&](TextSink& o) {
            decoder.label(o, false);
            o.put(" (so far)");
        };
        layOut(out, first_, last_ - first_, decoder.from(), decoder.continued(), what, raw_, n);
    }
    // What the line layer read and the run has not taken yet is off the line as well.
    std::size_t unread = 0;
    const unsigned char* bytes = lineUnreadBytes(unread);
    if (unread > 0) {
        const auto what = [](TextSink& o) { o.put("read from the line, not yet taken"); };
        layOut(out, now(), 0, From::kDevice, false, what, bytes, unread);
    }
    out.stamp(now());
    out.put("** ");
    if (const char* name = endSignalName(signal); name != nullptr) {
        out.put(name);
    } else {
        out.put("signal ");
        out.number(static_cast<unsigned>(signal));
    }
    out.put(": the run ends here\n");
}

// Writes `text` out, and with it takes the pending bytes as written; the signals wait
// meanwhile, so that a handler finds each byte either in the file or pending, never in
// both or in neither.
void TraceWriter::commit(const std::string& text) {
    int err = 0;
    {
        const InterruptsHeld held;
        if (!failed_ && !writeAll(fd_, text.data(), text.size())) {
            err = errno;
            failed_ = true;
        }
        pending_.store(0, std::memory_order_relaxed);
    }
    if (err == 0) return;
    // Said through the printer, which no longer tells the trace of it.
    printer().watch(nullptr);
    printer().warn(
        formatted("tidelink: could not write the trace file '%s' (%s); the trace stops there, "
                  "and the exit status will be 1.\n",
                  path_.c_str(), std::strerror(err)));
}

}  // namespace tidelink
