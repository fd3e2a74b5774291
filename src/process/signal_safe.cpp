/*
 * Looks up and masks the end signals listed in the platform's table, and writes to descriptors
 * with calls that a signal handler may make. The two guard classes save the mask they find and put
 * it back, so they can nest if they end in reverse order. Both writers go on after partial writes;
 * writeBefore also measures each wait against a deadline on the monotonicMs clock.
 */
#include "process/signal_safe.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace tidelink {

const char* endSignalName(int signal) noexcept {
    for (std::size_t i = 0; i < kEndSignalCount; ++i)
        if (kEndSignals[i].number == signal) return kEndSignals[i].name;
    return nullptr;
}

sigset_t endSignalSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < kEndSignalCount; ++i) sigaddset(&set, kEndSignals[i].number);
    return set;
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t set = endSignalSet();
    (void)::sigprocmask(SIG_BLOCK, &set, &previous_);
}

// Restores the saved mask instead of unblocking, so an inner guard that ends leaves the signals
// held for the outer one.
InterruptsHeld::~InterruptsHeld() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

InterruptsOpen::InterruptsOpen() {
    const sigset_t set = endSignalSet();
    (void)::sigprocmask(SIG_UNBLOCK, &set, &previous_);
}

InterruptsOpen::~InterruptsOpen() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool writeAll(int fd, const char* text, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t put = ::write(fd, text, n);
        if (put > 0) {
            text += put;
            n -= static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The result of this endless wait is not needed: the next write either proceeds or
            // reports the error.
            pollfd p {fd, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
        } else {
            // A write that returns 0 sets no errno, and callers read it after false.
            if (put == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

std::int64_t monotonicMs() noexcept {
    timespec t {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &t);
    // 12 s and 345678901 ns give 12345.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool writeBefore(int fd, const char* text, std::size_t n, std::int64_t until) noexcept {
    // A pipe that polls writable takes PIPE_BUF bytes without a wait, so no write here
    // waits past the poll.
    constexpr std::size_t kPieceMost = PIPE_BUF;
    while (n > 0) {
        pollfd p {fd, POLLOUT, 0};
        // Taken anew each round, so signals and partial writes never extend the deadline.
        const std::int64_t left = until - monotonicMs();
        // Must come before poll, which takes a negative timeout as a wait without end.
        if (left <= 0) return false;
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready == 0) return false;
        if (ready < 0) continue;  // a signal: the time left is taken again
        const ssize_t put = ::write(fd, text, n < kPieceMost ? n : kPieceMost);
        if (put > 0) {
            text += put;
            n -= static_cast<std::size_t>(put);
        } else if (put == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

}  // namespace tidelink
