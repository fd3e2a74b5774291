#include "trace/writer.h"

#include "console/printer.h"
#include "link/line.h"
#include "process/signal_safe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <unistd.h>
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

// What one write gives the file at most: a pipe that polls writable takes that much
// without a wait, so that no write waits with the signals held.
constexpr std::size_t kPieceMost = PIPE_BUF;

// Waits until `fd` takes a write, open to signals: a reader that stops reading holds
// the run up, as a stopped terminal does, but a signal still ends it. Open also where
// the caller holds the end signals (the line's write, until its bytes are told): what
// is being written is in commit's account, which a handler writes out itself.
void waitForRoom(int fd) {
    const InterruptsOpen open;
    pollfd p {fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Text built in a fixed buffer and written out as it fills, for a signal handler, which
// may not allocate.
class FixedSink final : public TextSink {
public:
    FixedSink(int fd, std::int64_t until) : fd_(fd), until_(until) {}
    ~FixedSink() { flush(); }
    FixedSink(const FixedSink&) = delete;
    FixedSink& operator=(const FixedSink&) = delete;

private:
    void write(char c) override {
        if (used_ == sizeof text_) flush();
        text_[used_++] = c;
    }
    void flush() {
        if (used_ > 0) writeBefore(fd_, text_, used_, until_);
        used_ = 0;
    }

    int fd_;
    std::int64_t until_;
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
    const std::int64_t until = monotonicMs() + kSignalWriteMs;
    // An item on its way out: its rest first, and its bytes are in it.
    std::size_t n = 0;
    if (committing_ != nullptr) {
        writeBefore(fd_, committing_ + committed_, committingSize_ - committed_, until);
    } else {
        n = pending_.load(std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_acquire);
    }
    FixedSink out(fd_, until);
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

// Writes `text` out, and with it takes the pending bytes as written. Each piece goes
// with the signals held, and the wait for room between pieces is open to them: a
// handler finds each byte either in the file, or pending, or in the rest of `text`,
// which it writes itself, never in two of them or in none.
void TraceWriter::commit(const std::string& text) {
    int err = 0;
    {
        const InterruptsHeld held;
        committing_ = text.data();
        committingSize_ = text.size();
        committed_ = 0;
    }
    while (!failed_ && committed_ < text.size()) {
        waitForRoom(fd_);
        const InterruptsHeld held;
        const ssize_t put = ::write(fd_, text.data() + committed_, std::min(text.size() - committed_, kPieceMost));
        if (put > 0) {
            committed_ += static_cast<std::size_t>(put);
        } else if (put == 0 || (errno != EINTR && errno != EAGAIN)) {
            err = put == 0 ? EIO : errno;
            failed_ = true;
        }
    }
    {
        const InterruptsHeld held;
        committing_ = nullptr;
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
