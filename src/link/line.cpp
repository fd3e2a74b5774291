#include "link/line.h"

#include "console/printer.h"
#include "process/signal_safe.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace tidelink {

namespace {

using Clock = std::chrono::steady_clock;

LineWatcher* watcher = nullptr;

// What the last read took off the line and nothing has taken from here yet. A read asks
// the line for all it holds, so a block costs a few reads instead of one per byte; the
// bytes after a reply's ";" wait here for the next read, as they would have on the line.
// It belongs to one port: a read of another begins it afresh.
struct Unread {
    int port = -1;
    std::size_t at = 0;
    std::size_t end = 0;
    unsigned char bytes[kLineReadSize];
};
Unread unread;

// The wait for bytes on their way (ExpectingBytes).
struct Gather {
    std::int64_t byteNs = 0;  // one byte's time on the line; 0: the rate is not known
    std::size_t left = 0;     // bytes still to come beyond those read
    bool trickling = false;   // the last read took only a few bytes
};
Gather gather;

// A read of no more than this many bytes says the bytes come at the line's pace.
constexpr std::size_t kTrickle = 32;
// What the wait leaves to be read as it comes: a few bytes, and time for the host's
// timer to be late (Linux lets it be 50 us late) and for its scheduling.
constexpr std::size_t kGatherMarginBytes = 8;
constexpr std::int64_t kGatherMarginNs = 300'000;
// The longest single wait, so that a line that went quiet is read again soon.
constexpr std::int64_t kGatherAtMostNs = 20'000'000;

void waitForTheRest() {
    if (!gather.trickling || gather.byteNs == 0 || gather.left <= kGatherMarginBytes) return;
    const std::int64_t ns =
        static_cast<std::int64_t>(gather.left - kGatherMarginBytes) * gather.byteNs - kGatherMarginNs;
    if (ns <= 0) return;
    const std::int64_t wait = std::min(ns, kGatherAtMostNs);
    timespec t {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    (void)::nanosleep(&t, nullptr);  // a signal cuts it short, which only costs a read
}

void noteRead(std::size_t got) {
    gather.left = gather.left > got ? gather.left - got : 0;
    gather.trickling = got <= kTrickle;
}

std::size_t unreadCount(int port) {
    if (unread.port != port) [[unlikely]] {
        unread.port = port;
        unread.at = unread.end = 0;
    }
    return unread.end - unread.at;
}

// Hands out up to `most` bytes from what is unread, each told to the watcher now, when
// it is taken, as it was when it came straight from the line. Each leaves the unread
// bytes only once the watcher has it, so that a signal end finds it in one or the other.
std::size_t handOut(unsigned char* bytes, std::size_t most) {
    const std::size_t count = std::min(most, unread.end - unread.at);
    std::memcpy(bytes, unread.bytes + unread.at, count);
    if (watcher == nullptr) [[likely]] {
        unread.at += count;
        return count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        watcher->received(bytes[i]);
        ++unread.at;
    }
    return count;
}

// While the line is watched, a line idle for this long is told to the watcher, so that
// what has come of a reply that stalls shows in the trace while the wait goes on.
constexpr std::chrono::milliseconds kWatchedIdle {100};

// A stall notice was told, and the line has not moved since.
bool stalled = false;

int pollFor(int port, short events, Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p {port, events, 0};
    return ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
}

// The line has nothing to read (or no room to write): waits until it has, or reports
// a hang-up, which the next read or write then meets. Only here does time count, so a
// byte that is there costs nothing but its own read. The notice is due kStallNotice
// after `since`, and is told once: `told`.
void waitForLine(int port, short events, const char* what, Clock::time_point since, bool& told) {
    if (watcher != nullptr) {
        if (pollFor(port, events, Clock::now() + kWatchedIdle) != 0) return;  // ready, or trouble the caller meets
        watcher->idle();
    }
    if (what != nullptr && !told) {
        const Clock::time_point due = since + kStallNotice;
        for (;;) {
            const int ready = pollFor(port, events, due);
            // What became ready only once the notice was due came after a whole stall.
            if (ready > 0 && Clock::now() < due) return;
            if (ready >= 0) break;
            if (errno != EINTR) return;
        }
        stalled = true;  // before the notice: a status redrawn above it says so
        printer().warn(events == POLLOUT ? writeStallNotice() : stallNotice(what));
        told = true;
    }
    pollfd p {port, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    stalled = false;
}

void waitForLine(int port, short events, const char* what) {
    bool told = false;
    waitForLine(port, events, what, Clock::now(), told);
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A pty whose far end closed fails reads and writes with EIO until its hang-up is
// through, and then reads as end of file: while the line polls as hung up, an EIO is
// that hang-up (0), whichever call met it first.
int lostWith(int port, int err) {
    pollfd p {port, 0, 0};
    return err == EIO && ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 ? 0 : err;
}

}  // namespace

void watchLine(LineWatcher* w) { watcher = w; }

bool lineStalled() { return stalled; }

LineWatcher* lineWatcher() { return watcher; }

namespace {

// Reads what the line holds into the unread bytes, which are all taken, waiting as long
// as it takes. Throws Fatal on a dead line.
void refill(int port) {
    if (gather.left > 0) [[unlikely]]
        waitForTheRest();
    for (;;) {
        const ssize_t got = ::read(port, unread.bytes, sizeof unread.bytes);
        if (got > 0) {
            unread.at = 0;
            unread.end = static_cast<std::size_t>(got);
            if (gather.left > 0) [[unlikely]]
                noteRead(unread.end);
            return;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) {
            waitForLine(port, POLLIN, WaitingFor::what());
            continue;
        }
        // A pipe or socket whose other side has closed reports 0, a pty EIO or 0.
        const int err = got == 0 ? 0 : lostWith(port, errno);
        if (watcher != nullptr) watcher->lost("read: ", err);
        throw lineLost("", "read: ", err);
    }
}

}  // namespace

unsigned char readLineByte(int port) {
    if (unreadCount(port) == 0) refill(port);
    const unsigned char byte = unread.bytes[unread.at];
    // Told before it leaves the unread bytes, as in handOut.
    if (watcher != nullptr) [[unlikely]]
        watcher->received(byte);
    ++unread.at;
    return byte;
}

void lineRunsAt(unsigned rate) { gather.byteNs = rate == 0 ? 0 : 10'000'000'000LL / rate; }

ExpectingBytes::ExpectingBytes(std::size_t bytes) {
    const std::size_t have = unread.end - unread.at;
    gather.left = bytes > have ? bytes - have : 0;
    gather.trickling = false;
}

ExpectingBytes::~ExpectingBytes() { gather.left = 0; }

void forgetLineInput(int port) {
    unread.port = port;
    unread.at = unread.end = 0;
}

std::size_t lineUnread(int port) { return unreadCount(port); }

const unsigned char* lineUnreadBytes(std::size_t& count) noexcept {
    count = unread.end - unread.at;
    return unread.bytes + unread.at;
}

LineRead readLineBefore(int port, unsigned char* bytes, std::size_t most, Clock::time_point until) {
    if (unreadCount(port) > 0) return {.count = handOut(bytes, most)};
    std::size_t taken = 0;
    for (;;) {
        const int ready = pollFor(port, POLLIN, until);
        if (ready == 0) return {.taken = taken};
        if (ready < 0 && errno == EINTR) continue;
        // A byte, or a hang-up or error that the read reports.
        const ssize_t got = ::read(port, unread.bytes, sizeof unread.bytes);
        if (got > 0) {
            unread.at = 0;
            unread.end = static_cast<std::size_t>(got);
            return {.count = handOut(bytes, most), .taken = taken};
        }
        if (got < 0 && errno == EINTR) continue;
        // Nothing after all (another reader of the line took it): back to the wait.
        if (got < 0 && wouldBlock(errno)) {
            ++taken;
            continue;
        }
        const int err = got == 0 ? 0 : lostWith(port, errno);
        if (watcher != nullptr) watcher->lost("read: ", err);
        return {.lost = true, .err = err, .taken = taken};
    }
}

namespace {

// How a write that the line refuses stands: when the line last took a byte, whether the
// host has waited for room since, and whether the stall was told.
struct WriteStall {
    Clock::time_point taken = Clock::now();
    bool waited = false;
    bool told = false;
};

// Waits for room on a line that took nothing. Such a line may report room and take not
// a byte: the stall is counted from the last byte it took, and a retry that finds no
// room after all waits a moment, so that the host neither spins nor misses telling it.
void awaitRoom(int port, WriteStall& stall) {
    if (stall.waited) {
        const timespec moment {0, 1'000'000};
        (void)::nanosleep(&moment, nullptr);
        if (!stall.told && Clock::now() - stall.taken >= kStallNotice) {
            printer().warn(writeStallNotice());
            stall.told = true;
        }
    }
    waitForLine(port, POLLOUT, "room on the line", stall.taken, stall.told);
    stall.waited = true;
}

}  // namespace

void writeLine(int port, const void* bytes, std::size_t count) {
    const auto* item = static_cast<const unsigned char*>(bytes);
    const auto* next = item;
    std::size_t left = count;
    // The watcher is told once the bytes are on the line, so that an answer goes out first;
    // the end signals wait until then, so that one finds the bytes in its account (a trace
    // that waits for room opens them). When the line makes the host wait, or fails, at once.
    bool told = watcher == nullptr;
    std::optional<InterruptsHeld> held;
    if (!told) held.emplace();
    auto tell = [&] {
        if (told) return;
        told = true;
        watcher->sent(item, count);
        held.reset();
    };
    // What one write offers: all that is left, or, once the line took nothing of more,
    // a byte at a time for the rest of the item. A pseudo-terminal near full may refuse a
    // block whole although it reports room, and then takes its bytes one by one.
    std::size_t most = left;
    WriteStall stall;
    while (left > 0) {
        const ssize_t put = ::write(port, next, std::min(left, most));
        if (put > 0) {
            next += put;
            left -= static_cast<std::size_t>(put);
            stall.taken = Clock::now();
            stall.waited = false;
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && wouldBlock(errno) && most > 1) {
            most = 1;
        } else if (put < 0 && wouldBlock(errno)) {
            // Without flow control a real port always drains; a pty whose reader stopped
            // reading does not.
            tell();
            awaitRoom(port, stall);
        } else {
            const int err = put == 0 ? 0 : lostWith(port, errno);
            tell();
            if (watcher != nullptr) watcher->lost("write: ", err);
            throw lineLost("", "write: ", err);
        }
    }
    tell();
}

}  // namespace tidelink
