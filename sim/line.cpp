#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tidelink::sim {
namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kHoldLimit = 64 * 1024;  // held output beyond this goes out at once

bool stopRequested(int stopFd) {
    if (stopFd < 0) return false;
    pollfd p {stopFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

Transcript::~Transcript() {
    if (file_ != nullptr) {
        if (last_ != 0) std::fputc('\n', file_);
        std::fclose(file_);
    }
}

bool Transcript::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Transcript::record(char direction, std::uint8_t byte) {
    if (file_ == nullptr) return;
    if (direction != last_) {
        if (last_ != 0) std::fputc('\n', file_);
        std::fputc(direction, file_);
        last_ = direction;
    }
    std::fprintf(file_, " %02x", byte);
}

void Transcript::note(std::string_view text) {
    if (file_ == nullptr) return;
    if (last_ != 0) std::fputc('\n', file_);
    std::fprintf(file_, "# %.*s\n", static_cast<int>(text.size()), text.data());
    last_ = 0;
}

void Transcript::flush() {
    if (file_ != nullptr) std::fflush(file_);
}

Line::Line(int fd, int stopFd, unsigned paceBps, Transcript* transcript, std::optional<std::uint64_t> silentAfter)
    : stopFd_(stopFd),
      paceBps_(paceBps),
      transcript_(transcript),
      silentAfter_(silentAfter),
      output_(paceBps, 0),
      input_(paceBps, 1) {
    attach(fd);
    in_.reserve(kReadSize);
}

void Line::attach(int fd) {
    fd_ = fd;
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    struct stat st {};
    socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
    sent_ = 0;
    out_.clear();
    hostAway_ = false;
    turnedAround_ = true;
    headPaced_ = false;
}

void Line::hostGone() {
    // Output still held was sent to no one; the handler may send anew.
    out_.clear();
    if (!onHangup_ || !onHangup_()) throw LineDown {false};
}

std::uint8_t Line::peekByte() {
    if (inPos_ == in_.size()) fill();
    if (paceBps_ != 0 && !headPaced_) paceInput();
    return in_[inPos_];
}

std::uint8_t Line::readByte() {
    std::uint8_t byte = peekByte();
    ++inPos_;
    headPaced_ = false;
    turnedAround_ = true;
    if (transcript_ != nullptr) transcript_->record('>', byte);
    return byte;
}

void Line::writeByte(std::uint8_t byte) {
    if (transcript_ != nullptr) transcript_->record('<', byte);
    ++sent_;
    if (paceBps_ != 0) {
        pacedWrite(byte);
    } else {
        out_.push_back(byte);
        if (out_.size() >= kHoldLimit) drain();
    }
    // Gone silent at once, not at the next byte, so the host's later bytes do
    // nothing: a handheld that is off deletes no file.
    if (silentAfter_ && sent_ >= *silentAfter_) goSilent();
}

void Line::write(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) writeByte(b);
}

void Line::write(std::string_view text) {
    for (char c : text) writeByte(static_cast<std::uint8_t>(c));
}

void Line::flush() { drain(); }

bool Line::hostLeft() {
    if (!hostAway_ && !hungUp()) return false;
    // A handheld does not know: it goes on sending, to no one, and takes in what
    // the host sent before it closed. Only when it waits for a byte that can no
    // longer come (fill()) is the next host waited for.
    hostAway_ = true;
    out_.clear();
    return true;
}

bool Line::hungUp() const {
    pollfd h {fd_, 0, 0};
    return poll(&h, 1, 0) > 0 && (h.revents & POLLHUP) != 0;
}

void Line::pause(std::chrono::milliseconds time) {
    drain();
    const auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
        checkStop();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd s {stopFd_, POLLIN, 0};
        poll(&s, stopFd_ >= 0 ? 1 : 0, static_cast<int>(left.count()));
    }
}

void Line::goSilent() {
    drain();
    if (transcript_ != nullptr) {
        transcript_->note("silent");
        transcript_->flush();
    }
    std::uint8_t dropped[kReadSize];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = poll(p, stopFd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR) throw LineDown {false};
        if (stopFd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) throw LineDown {true};
        if (p[0].revents == 0) continue;
        const ssize_t n = ::read(fd_, dropped, sizeof dropped);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        throw LineDown {false};
    }
}

void Line::checkStop() {
    if (stopRequested(stopFd_)) throw LineDown {true};
}

std::uint64_t Pacer::pace(bool idle) {
    const auto now = Clock::now();
    if (now > due(count_) && (idle || now - due(count_) > std::chrono::milliseconds(10))) restart(now);
    std::this_thread::sleep_until(due(count_));
    return ++count_;
}

void Line::paceInput() {
    // A burst of input starts when a byte arrives at an idle device; see fill().
    const std::uint64_t taken = input_.pace(false);
    headPaced_ = true;
    if (taken % 64 == 0) checkStop();
}

void Line::pacedWrite(std::uint8_t byte) {
    // A burst of output starts afresh once the host has spoken.
    const std::uint64_t sent = output_.pace(turnedAround_);
    turnedAround_ = false;
    if (sent % 64 == 0) checkStop();
    out_.push_back(byte);
    drain();
}

void Line::drain() {
    // A pty master takes writes even while no host holds the slave, and those bytes
    // would reach the next host that opens it: notice the hangup before writing.
    if (hostLeft()) return;
    std::size_t done = 0;
    while (done < out_.size()) {
        const std::uint8_t* p = out_.data() + done;
        const std::size_t len = out_.size() - done;
        // send() with MSG_NOSIGNAL: a peer that hung up is a hangup, not SIGPIPE.
        ssize_t n = socket_ ? send(fd_, p, len, MSG_NOSIGNAL) : ::write(fd_, p, len);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p2[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
            int r = poll(p2, stopFd_ >= 0 ? 2 : 1, -1);
            if (r < 0 && errno != EINTR) throw LineDown {false};
            if (stopFd_ >= 0 && (p2[1].revents & (POLLIN | POLLHUP)) != 0) throw LineDown {true};
            // A pty master whose slave is closed reports POLLHUP and never POLLOUT.
            if ((p2[0].revents & POLLOUT) == 0 && (p2[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                hostAway_ = true;
                out_.clear();
                return;
            }
            continue;
        }
        hostAway_ = true;  // EIO, EPIPE, ECONNRESET, or a zero-length write
        out_.clear();
        return;
    }
    out_.clear();
}

void Line::fill() {
    drain();
    if (inPos_ < in_.size()) return;                   // a hangup on the way: the next host's bytes are in
    if (transcript_ != nullptr) transcript_->flush();  // readable while we wait
    in_.resize(kReadSize);
    // Nothing waiting: the host's next byte starts a burst of its own when it comes.
    pollfd ready {fd_, POLLIN, 0};
    const bool idle = paceBps_ != 0 && poll(&ready, 1, 0) == 0;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = poll(p, stopFd_ >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw LineDown {false};
        }
        if (stopFd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) throw LineDown {true};
        if (p[0].revents == 0) continue;
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n > 0) {
            in_.resize(static_cast<std::size_t>(n));
            inPos_ = 0;
            if (idle) input_.restart(Pacer::Clock::now());
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // End of file on a socket or pipe, EIO on a pty master whose host closed.
        in_.clear();
        inPos_ = 0;
        hostGone();
        if (!in_.empty()) return;  // the handler has read the next host's first bytes
        in_.resize(kReadSize);
    }
}

}  // namespace tidelink::sim
