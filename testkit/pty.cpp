/*
 * Drives the master end of a pseudo-terminal with non-blocking calls, using poll() for the
 * waiting, so that no transfer outlasts its deadline by much. expect(), drain() and receiveBlock()
 * all take their bytes through read(), which also keeps the transcript of what came in; send()
 * keeps the one of what went out. A deadline is turned into a point in time once per call, so the
 * steps of one call share it. The constructor has to succeed before the line carries anything, and
 * hangUp() ends its use.
 */
#include "testkit/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testkit/files.h"
#include "testkit/line_speed.h"
#include "testkit/wire.h"

namespace testkit {

namespace {

// Never negative, because poll() takes a negative timeout as "wait for ever". Fractions are cut
// off: 0.9 ms left gives 0, which makes poll() only look.
int msLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Leaves -1 behind, so a second call does nothing and the destructor may follow hangUp().
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt() and unlockpt(). On failure slavePath_ stays
    // empty and slave_ stays -1.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return;
    }
    // Neither end may leak into a child: the device's hang-up must be real.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // ptsname() returns a static buffer, so the name is copied at once.
    slavePath_ = ptsname(master_);
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ADD_FAILURE() << "open " << slavePath_ << ": " << std::strerror(errno);
    termios t = attributes();
    // Raw from the start, so bytes sent before the program sets up the line are neither echoed nor
    // changed.
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
}

PseudoTerminal::~PseudoTerminal() {
    closeFd(master_);
    closeFd(slave_);
}

void PseudoTerminal::poison() {
    termios t = attributes();
    t.c_iflag |= IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | BRKINT;
    t.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC;
    t.c_lflag |= ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;
    // CSIZE is a field of several bits, so it is cleared before CS7 is put in.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | CREAD);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B38400);
    tcsetattr(master_, TCSANOW, &t);
}

termios PseudoTerminal::attributes() const {
    termios t {};
    tcgetattr(master_, &t);  // on Linux a master reports its slave's settings
    return t;
}

unsigned PseudoTerminal::outputSpeed() const { return terminalOutputSpeed(master_); }
unsigned PseudoTerminal::inputSpeed() const { return terminalInputSpeed(master_); }

std::string PseudoTerminal::read(std::size_t n, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
        // Asks for no more than is still missing; later bytes stay in the terminal for the next
        // call.
        const auto got1 = ::read(master_, chunk, std::min(sizeof chunk, n - got.size()));
        if (got1 > 0) {
            got.append(chunk, static_cast<std::size_t>(got1));
            read_.append(chunk, static_cast<std::size_t>(got1));
            continue;
        }
        // EAGAIN only means that nothing is there yet. Another error, such as EBADF after
        // hangUp(), ends the read with what has come so far.
        if (got1 == 0 || (got1 < 0 && errno != EAGAIN && errno != EINTR)) break;
        // poll() skips a negative descriptor, so without watch() the second entry has no effect.
        pollfd p[2] = {{master_, POLLIN, 0}, {watched_, POLLIN, 0}};
        if (poll(p, 2, msLeft(until)) <= 0) break;
        // The program has ended: what it wrote is all here already.
        if ((p[1].revents & POLLIN) && !(p[0].revents & POLLIN)) break;
    }
    return got;
}

// With no time left, read() still loops while bytes are ready and stops at the first poll() that
// finds none.
std::string PseudoTerminal::drain() { return read(SIZE_MAX, std::chrono::milliseconds(0)); }

::testing::AssertionResult PseudoTerminal::expect(std::string_view expected, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string got;
    while (got.size() < expected.size()) {
        // One byte at a time, so that a wrong byte is noticed at once instead of after waiting for
        // the full length.
        const std::string more = read(1, std::chrono::milliseconds(msLeft(until)));
        if (more.empty()) break;
        got += more;
        if (got.back() != expected[got.size() - 1]) {
            // Show a little of what follows the first wrong byte.
            got += read(64, std::chrono::milliseconds(200));
            break;
        }
    }
    if (got == expected) return ::testing::AssertionSuccess();
    // For "OK" expected, both "OX" and a lone "O" give offset 1.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "on the line, expected " << describe(expected) << "but got "
                                         << describe(got) << "(first difference at offset " << at << ")";
}

std::optional<std::string> PseudoTerminal::receiveBlock(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    auto next = [&] { return read(1, std::chrono::milliseconds(msLeft(until))); };
    const std::string start = next();
    if (start != std::string(1, kBlockStart)) {
        ADD_FAILURE() << "expected a block start, got " << describe(start);
        return std::nullopt;
    }
    std::string data;
    for (;;) {
        std::string b = next();
        // 0x03 is an escape: the byte after it stands for itself minus 3, so 03 06 yields the data
        // byte 03. An escaped byte is not compared with kBlockEnd, so it cannot end the block.
        if (!b.empty() && b[0] == '\x03') {
            b = next();
            if (!b.empty()) b[0] = static_cast<char>(static_cast<unsigned char>(b[0]) - 3);
        } else if (!b.empty() && b[0] == kBlockEnd) {
            break;
        }
        if (b.empty()) {
            ADD_FAILURE() << "the block ended early after " << data.size() << " data bytes";
            return std::nullopt;
        }
        data += b;
    }
    // The CRC word follows the end byte unescaped, low byte first, and covers the unescaped data.
    // A word cut short by the deadline fails the comparison too.
    const std::string crc = read(2, std::chrono::milliseconds(msLeft(until)));
    if (crc != le16(crc16(data))) {
        ADD_FAILURE() << "CRC word " << describe(crc) << "for " << data.size() << " data bytes";
        return std::nullopt;
    }
    return data;
}

::testing::AssertionResult PseudoTerminal::send(std::string_view bytes, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!bytes.empty()) {
        const auto put = ::write(master_, bytes.data(), bytes.size());
        if (put > 0) {
            // The kernel may take only part of the bytes; just that part enters the transcript,
            // and the rest is tried again once poll() reports room.
            sent_.append(bytes.substr(0, static_cast<std::size_t>(put)));
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return ::testing::AssertionFailure() << "write to the line: " << std::strerror(errno);
        }
        pollfd p {master_, POLLOUT, 0};
        if (poll(&p, 1, msLeft(until)) <= 0) {
            return ::testing::AssertionFailure()
                   << "the program stopped reading the line; " << bytes.size() << " bytes unsent";
        }
    }
    return ::testing::AssertionSuccess();
}

void PseudoTerminal::hangUp() {
    // Closing the master hangs the line up for every holder of the slave; ours
    // goes too, so that nothing of the pty is left but the program's end.
    closeFd(master_);
    closeFd(slave_);
}

}  // namespace testkit
