#include "link/line.h"

#include "console/printer.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tidelink {

namespace {

using Clock = std::chrono::steady_clock;

LineWatcher* watcher = nullptr;

// While the line is watched, a line idle for this long is told to the watcher, so that
// what has come of a reply that stalls shows in the trace while the wait goes on.
constexpr std::chrono::milliseconds kWatchedIdle {100};

int pollFor(int port, short events, Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p {port, events, 0};
    return ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
}

// The line has nothing to read (or no room to write): waits until it has, or reports
// a hang-up, which the next read or write then meets. Only here does time count, so a
// byte that is there costs nothing but its own read.
void waitForLine(int port, short events, const char* what) {
    const Clock::time_point since = Clock::now();
    if (watcher != nullptr) {
        if (pollFor(port, events, since + kWatchedIdle) != 0) return;  // ready, or trouble the caller meets
        watcher->idle();
    }
    if (what != nullptr) {
        for (;;) {
            const int ready = pollFor(port, events, since + kStallNotice);
            if (ready > 0) return;
            if (ready == 0) break;
            if (errno != EINTR) return;
        }
        printer().warn(events == POLLOUT ? writeStallNotice() : stallNotice(what));
    }
    pollfd p {port, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void watchLine(LineWatcher* w) { watcher = w; }

LineWatcher* lineWatcher() { return watcher; }

unsigned char readLineByte(int port) {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = ::read(port, &byte, 1);
        if (got == 1) {
            if (watcher != nullptr) [[unlikely]]
                watcher->received(byte);
            return byte;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) {
            waitForLine(port, POLLIN, WaitingFor::what());
            continue;
        }
        // A pty whose other side has closed reports EIO; a pipe or socket reports 0.
        const int err = got == 0 ? 0 : errno;
        if (watcher != nullptr) watcher->lost("read: ", err);
        throw lineLost("", "read: ", err);
    }
}

LineRead readLineBefore(int port, unsigned char* bytes, std::size_t most, Clock::time_point until) {
    std::size_t taken = 0;
    for (;;) {
        const int ready = pollFor(port, POLLIN, until);
        if (ready == 0) return {.taken = taken};
        if (ready < 0 && errno == EINTR) continue;
        // A byte, or a hang-up or error that the read reports.
        const ssize_t got = ::read(port, bytes, most);
        if (got > 0) {
            if (watcher != nullptr) [[unlikely]]
                for (ssize_t i = 0; i < got; ++i) watcher->received(bytes[i]);
            return {.count = static_cast<std::size_t>(got), .taken = taken};
        }
        if (got < 0 && errno == EINTR) continue;
        // Nothing after all (another reader of the line took it): back to the wait.
        if (got < 0 && wouldBlock(errno)) {
            ++taken;
            continue;
        }
        const int err = got == 0 ? 0 : errno;
        if (watcher != nullptr) watcher->lost("read: ", err);
        return {.lost = true, .err = err, .taken = taken};
    }
}

void writeLine(int port, const void* bytes, std::size_t count) {
    if (watcher != nullptr) [[unlikely]]
        watcher->sent(static_cast<const unsigned char*>(bytes), count);
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const ssize_t put = ::write(port, next, count);
        if (put > 0) {
            next += put;
            count -= static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && wouldBlock(errno)) {
            // Without flow control a real port always drains; a pty whose reader stopped
            // reading does not.
            waitForLine(port, POLLOUT, "room on the line");
        } else {
            const int err = put == 0 ? 0 : errno;
            if (watcher != nullptr) watcher->lost("write: ", err);
            throw lineLost("", "write: ", err);
        }
    }
}

}  // namespace tidelink
