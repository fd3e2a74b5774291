#include "paced_line.h"

#include "testkit/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

namespace bench {
namespace {

// Bytes due within this much of each other go over in one write: the reader
// cannot answer before the last byte of a burst anyway. The burst's last
// kTailNs go one by one on their own time, as on a real line, so the reader
// has no backlog of its own to work off when the last one comes.
constexpr double kBatchNs = 100'000;
constexpr double kTailNs = 50'000;
constexpr std::size_t kReadSize = 4096;

double nowNs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

timespec toTimespec(double ns) {
    if (ns < 0) ns = 0;
    const auto whole = static_cast<long long>(ns);
    return timespec {static_cast<time_t>(whole / 1'000'000'000), static_cast<long>(whole % 1'000'000'000)};
}

// Raw 8N1, every byte unchanged, one byte at a time with no timer.
void makeRaw(int fd) {
    termios t {};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// A raw pty pair; the master non-blocking. False with errno set on failure.
bool openPtyPair(int& master, int& slave, std::string& slavePath) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (name != nullptr) {
        slavePath = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (name == nullptr || slave < 0) {
        const int err = errno;
        close(master);
        master = -1;
        errno = err;
        return false;
    }
    makeRaw(master);
    makeRaw(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}

struct Pending {
    std::uint8_t byte;
    bool closesWindow;
    double due;  // when its last bit is in
};

// One direction of the line: bytes read from src wait here until they are due
// at dst.
struct Direction {
    int src;
    int dst;
    bool fromHost;
    std::deque<Pending> queue;
    double lineFree = 0;   // when the last byte scheduled has left
    double lastDue = 0;    // of the last byte handed over
    double lastWrite = 0;  // when that byte was handed over
    bool blocked = false;  // dst full: wait until it takes more
    bool srcGone = false;
};

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The transfer window the model watches (see paced_line.h), and what it counts in it.
class Window {
public:
    explicit Window(LineReport& report) : r_(report) {}
    double start() const { return start_; }

    // A byte of the host's, on the line from `start`: spots EBOFF, which opens the
    // window, then EBON, then the CD whose reply closes it.
    void watchHost(std::uint8_t byte, double start) {
        hostTail_.push_back(static_cast<char>(byte));
        hostTailStart_.push_back(start);
        if (hostTail_.size() > 7) {
            hostTail_.erase(0, 1);
            hostTailStart_.pop_front();
        }
        if (!open_ && hostTail_ == testkit::kEboff) {
            open_ = counting_ = true;
            start_ = hostTailStart_.front();
            r_.hostBytes = testkit::kEboff.size() - 1;  // its last byte is counted next
            lastSpeaker_ = 'h';
        } else if (counting_ && !afterEbon_ && endsWith(hostTail_, testkit::kEbon)) {
            afterEbon_ = true;
        } else if (afterEbon_ && !afterCd_ && endsWith(hostTail_, testkit::kGetCwd)) {
            afterCd_ = true;
        }
    }

    // Counts a byte arriving on `d` at `arrival`, before the line takes it: the bytes,
    // the turnarounds against `other`, a sender's stalls. True for the ";" that closes
    // the window.
    bool count(const Direction& d, const Direction& other, std::uint8_t byte, double arrival) {
        if (!counting_) return false;
        const char speaker = d.fromHost ? 'h' : 'd';
        (d.fromHost ? r_.hostBytes : r_.deviceBytes) += 1;
        if (!d.fromHost && afterEbon_) ++r_.replyBytes;
        if (speaker != lastSpeaker_) {
            // A turnaround: the other side's last byte is (normally) handed over.
            const double gap = other.queue.empty() ? arrival - other.lastWrite : 0;
            if (other.queue.empty()) r_.lateNs += other.lastWrite - other.lastDue;
            (d.fromHost ? r_.hostTurns : r_.deviceTurns).push_back(gap);
        } else if (arrival > d.lineFree) {
            r_.stallNs += arrival - d.lineFree;
        }
        lastSpeaker_ = speaker;
        if (d.fromHost || !afterCd_ || byte != ';') return false;
        counting_ = false;
        return true;
    }

private:
    LineReport& r_;
    bool open_ = false;
    bool afterEbon_ = false;
    bool afterCd_ = false;
    bool counting_ = false;
    double start_ = 0;
    char lastSpeaker_ = 0;  // 'h' or 'd': who sent the last byte counted
    std::string hostTail_;  // the host's last bytes, to spot the commands
    std::deque<double> hostTailStart_;
};

// A byte read from d's sender at `arrival`: it starts on the line when it has come
// and the byte before it has left, and is due when its last bit is in.
void schedule(Direction& d, const Direction& other, Window& window, std::uint8_t byte, double arrival,
              double bitTimeNs) {
    const double start = std::max(arrival, d.lineFree);
    if (d.fromHost) window.watchHost(byte, start);
    const bool closes = window.count(d, other, byte, arrival);
    d.lineFree = start + bitTimeNs;
    d.queue.push_back(Pending {byte, closes, d.lineFree});
}

// Hands on every byte of d that is due by `now`, as far as its reader takes them.
void deliver(Direction& d, double now, const Window& window, LineReport& r) {
    std::uint8_t out[kReadSize];
    std::size_t n = 0;
    while (n < d.queue.size() && n < sizeof out && d.queue[n].due <= now) {
        out[n] = d.queue[n].byte;
        ++n;
    }
    if (n == 0 || d.blocked) return;
    const ssize_t w = write(d.dst, out, n);
    const double t = nowNs();
    if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            d.blocked = true;
        else if (errno != EINTR)
            d.queue.clear();  // that side is gone
        return;
    }
    for (ssize_t i = 0; i < w; ++i) {
        const Pending p = d.queue.front();
        d.queue.pop_front();
        d.lastDue = p.due;
        d.lastWrite = t;
        if (p.closesWindow) {
            r.closed = true;
            r.elapsedNs = t - window.start();
            r.lateNs += t - p.due;
        }
    }
    if (static_cast<std::size_t>(w) < n) d.blocked = true;
}

// When d next has bytes to hand on: bytes due close together go at once, the last
// kTailNs of a burst one by one. Infinity when it has none it could hand on.
double nextWake(const Direction& d, double now) {
    if (d.queue.empty() || d.blocked) return std::numeric_limits<double>::infinity();
    const double next = d.queue.front().due, last = d.queue.back().due;
    return last - next <= kTailNs ? next : std::min(last - kTailNs, std::max(next, now + kBatchNs));
}

// Reads what d's sender has written and schedules each byte; marks the sender gone
// when it has closed its end.
void takeInput(Direction& d, const Direction& other, Window& window, double now, double bitTimeNs) {
    std::uint8_t in[kReadSize];
    const ssize_t got = read(d.src, in, sizeof in);
    if (got > 0) {
        for (ssize_t k = 0; k < got; ++k) schedule(d, other, window, in[k], now, bitTimeNs);
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        d.srcGone = true;  // the emulator closed its end
    }
}

// The descriptors one turn of the loop waits on: the stop pipe first, then each
// direction's sender and a blocked receiver.
struct PollSet {
    pollfd fds[5];
    nfds_t count = 0;
    int src[2] = {-1, -1};
    int dst[2] = {-1, -1};

    int add(int fd, short events) {
        fds[count] = {fd, events, 0};
        return static_cast<int>(count++);
    }
    bool ready(int index) const { return index >= 0 && fds[index].revents != 0; }
};

}  // namespace

PacedLine::PacedLine(unsigned bitRate) : bitTimeNs_(10.0 * 1e9 / bitRate) {
    if (!openPtyPair(hostMaster_, hostSlave_, hostPath_)) {
        error_ = std::string("cannot make a pty: ") + std::strerror(errno);
    }
}

PacedLine::~PacedLine() {
    if (thread_.joinable()) stop();
    for (int fd : {hostMaster_, hostSlave_, device_, stopRead_, stopWrite_}) {
        if (fd >= 0) close(fd);
    }
}

bool PacedLine::connect(const std::string& devicePath) {
    device_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int fds[2];
    if (device_ < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        error_ = devicePath + ": " + std::strerror(errno);
        return false;
    }
    makeRaw(device_);
    stopRead_ = fds[0];
    stopWrite_ = fds[1];
    thread_ = std::thread([this] { run(); });
    return true;
}

LineReport PacedLine::stop() {
    if (thread_.joinable()) {
        const char byte = 's';
        [[maybe_unused]] ssize_t n = write(stopWrite_, &byte, 1);
        thread_.join();
    }
    if (device_ >= 0) close(device_);
    device_ = -1;
    return report_;
}

void PacedLine::run() {
    // Wake-ups on time to the microsecond, not the default 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Direction toDevice {hostMaster_, device_, true, {}, 0, 0, 0, false, false};
    Direction toHost {device_, hostMaster_, false, {}, 0, 0, 0, false, false};
    Direction* dirs[2] = {&toDevice, &toHost};
    Window window(report_);
    // A sender's bytes need not be read the moment they come while plenty are
    // still queued before them: they could not leave earlier anyway.
    const double watchAhead = 2 * std::max(kBatchNs, bitTimeNs_);

    for (;;) {
        double now = nowNs();
        for (Direction* d : dirs) deliver(*d, now, window, report_);

        double wake = std::numeric_limits<double>::infinity();
        PollSet set;
        set.add(stopRead_, POLLIN);
        for (int i = 0; i < 2; ++i) {
            Direction& d = *dirs[i];
            wake = std::min(wake, nextWake(d, now));
            if (!d.srcGone && (d.queue.empty() || d.lineFree - now <= watchAhead)) set.src[i] = set.add(d.src, POLLIN);
            if (d.blocked) set.dst[i] = set.add(d.dst, POLLOUT);
        }
        timespec timeout {};
        if (std::isfinite(wake)) timeout = toTimespec(wake - now);
        const int ready = ppoll(set.fds, set.count, std::isfinite(wake) ? &timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if ((set.fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
        now = nowNs();
        for (int i = 0; i < 2; ++i) {
            if (set.ready(set.dst[i])) dirs[i]->blocked = false;
            if (set.ready(set.src[i])) takeInput(*dirs[i], *dirs[1 - i], window, now, bitTimeNs_);
        }
    }
}

double ptyRoundTripNs(int count) {
    int master = -1, slave = -1;
    std::string path;
    if (!openPtyPair(master, slave, path)) return -1;
    std::thread echo([slave] {
        std::uint8_t byte = 0;
        while (read(slave, &byte, 1) == 1) {
            if (write(slave, &byte, 1) != 1) break;
        }
    });
    std::vector<double> trips;
    const int warmUp = 50;
    for (int i = 0; i < count + warmUp; ++i) {
        const std::uint8_t byte = 'x';
        const double t0 = nowNs();
        if (write(master, &byte, 1) != 1) break;
        pollfd p {master, POLLIN, 0};
        std::uint8_t back = 0;
        if (poll(&p, 1, 1000) != 1 || read(master, &back, 1) != 1) break;
        if (i >= warmUp) trips.push_back(nowNs() - t0);
    }
    close(master);  // the echo's read now fails, and it ends
    echo.join();
    close(slave);
    if (trips.empty()) return -1;
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2];
}

namespace {

double cpuNs() {
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Waits until fd has `count` bytes to read; false after a second without them. It
// waits busily: a CPU in a transfer never idles long, and one that has may come back
// slower.
bool waitForBytes(int fd, int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        int ready = 0;
        if (ioctl(fd, FIONREAD, &ready) != 0) return false;
        if (ready >= count) return true;
    }
    return false;
}

}  // namespace

ByteCallCost ptyByteCallNs(std::size_t bytes) {
    // A block at a time, as the transfers go: the master side moves the block in bulk
    // while the slave's side is idle, and only the slave's calls are timed, so that
    // nothing else competes for the pty while they run.
    constexpr int kBlock = 1024;
    int master = -1, slave = -1;
    std::string path;
    if (!openPtyPair(master, slave, path)) return {-1, -1};
    std::vector<std::uint8_t> block(kBlock, 'x');
    double readNs = 0, writeNs = 0;
    std::size_t rounds = 0;
    for (; rounds * kBlock < bytes; ++rounds) {
        std::uint8_t byte = 'x';
        if (write(master, block.data(), block.size()) != kBlock || !waitForBytes(slave, kBlock)) break;
        int done = 0;
        double start = cpuNs();
        while (done < kBlock && read(slave, &byte, 1) == 1) ++done;
        readNs += cpuNs() - start;
        start = cpuNs();
        while (done < 2 * kBlock && write(slave, &byte, 1) == 1) ++done;
        writeNs += cpuNs() - start;
        if (done < 2 * kBlock || !waitForBytes(master, kBlock) || read(master, block.data(), block.size()) != kBlock) {
            break;
        }
    }
    close(master);
    close(slave);
    if (rounds * kBlock < bytes) return {-1, -1};
    const auto calls = static_cast<double>(rounds * kBlock);
    return {readNs / calls, writeNs / calls};
}

}  // namespace bench
