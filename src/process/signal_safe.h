// What a signal handler may use, and what code outside one uses to stay in step with
// it: the signals that end a run, a way to hold them back, the one write that goes on
// until all is written and the one that gives up on a file that takes nothing, and a
// fixed buffer for a text a handler reads.
//
// A run ends by any of the end signals as by SIGTERM: the session's end handler
// (session/ends.h) puts everything back and ends the process by the same signal. The
// list is the platform's (end_signals_*.cpp, chosen in src/sources.cmake): every signal
// whose default action ends the process and that comes from outside the program (a
// user, a script, a timer, a limit), but SIGPIPE and SIGXFSZ, which the run ignores so
// that a closed pipe or a file-size limit comes back as an error.
//
// This header includes nothing of the program: every room may use it.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace tidelink {

// One signal that ends a run, and its name for a person ("SIGTERM").
struct EndSignal {
    int number;
    const char* name;
};

// The end signals of this platform, at most kEndSignalsMost of them.
inline constexpr std::size_t kEndSignalsMost = 32;
extern const EndSignal kEndSignals[];
extern const std::size_t kEndSignalCount;

// The name of `signal` if it is an end signal, else nullptr. Safe in a signal handler.
const char* endSignalName(int signal) noexcept;

// The end signals as a set.
sigset_t endSignalSet() noexcept;

// Holds the end signals back while it lives; one that comes meanwhile acts as soon as
// it ends.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t previous_ {};
};

// Lets the end signals in while it lives, also where a caller holds them back: for a
// wait that may last as long as a reader of a pipe likes. Code that holds them must
// be ready for a handler during such a wait.
class InterruptsOpen {
public:
    InterruptsOpen();
    ~InterruptsOpen();
    InterruptsOpen(const InterruptsOpen&) = delete;
    InterruptsOpen& operator=(const InterruptsOpen&) = delete;

private:
    sigset_t previous_ {};
};

// Writes all `n` bytes of `text` to `fd`, retried after a signal and waiting in poll
// where the file takes nothing for now (a full pipe, a descriptor without blocking);
// false, with errno, when it takes no more. Only async-signal-safe calls.
bool writeAll(int fd, const char* text, std::size_t n) noexcept;

// The monotonic clock in milliseconds. Safe in a signal handler.
std::int64_t monotonicMs() noexcept;

// How long a signal end waits at most for a file that takes nothing: a pipe whose
// reader lives but no longer reads must not keep the run from ending.
inline constexpr std::int64_t kSignalWriteMs = 1000;

// Writes `n` bytes of `text` to `fd` as writeAll does, but gives up once `until` (ms,
// monotonicMs) has come with the file taking nothing; false then, or when the file
// takes no more. Only async-signal-safe calls: the writes of a signal handler.
bool writeBefore(int fd, const char* text, std::size_t n, std::int64_t until) noexcept;

// A text of fewer than N bytes in a fixed buffer, for a signal handler to read. Set it
// only while an InterruptsHeld lives, so that the handler never sees half of one.
template <std::size_t N>
class FixedText {
public:
    // `text`, or nothing for nullptr. One too long for the buffer is cut at a line end
    // when `cutAtLineEnd`, else not kept at all (a path cut short would name another
    // file); returns whether it was kept.
    bool set(const char* text, bool cutAtLineEnd) noexcept {
        text_[0] = '\0';
        if (text == nullptr) return true;
        std::size_t n = 0;
        while (text[n] != '\0') ++n;
        if (n >= N && !cutAtLineEnd) return false;
        const bool cut = n >= N;
        if (cut) n = N - 2;
        for (std::size_t i = 0; i < n; ++i) text_[i] = text[i];
        if (cut) text_[n++] = '\n';
        text_[n] = '\0';
        return true;
    }
    void clear() noexcept { text_[0] = '\0'; }
    bool empty() const noexcept { return text_[0] == '\0'; }
    const char* text() const noexcept { return text_; }

private:
    static_assert(N >= 2);
    char text_[N] {};
};

}  // namespace tidelink
