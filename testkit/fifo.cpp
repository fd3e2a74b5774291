/*
 * Holds a FIFO's reading end from construction and adds a writing end of its own at the first
 * fill(), so the pipe can be full while it still has a reader, and a writer meets a full pipe, not
 * a broken one.
 */
#include "testkit/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testkit/deadline.h"

namespace testkit {

StalledFifo::StalledFifo() : path_((folder_ / "fifo").string()) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
    // Without O_NONBLOCK this open would wait until some program opened the FIFO for writing.
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) throw std::runtime_error("open " + path_ + ": " + std::strerror(errno));
}

StalledFifo::~StalledFifo() {
    if (filler_ >= 0) ::close(filler_);
    ::close(reader_);
}

std::string StalledFifo::readUntil(const std::function<bool(const std::string&)>& done) {
    std::string text;
    for (const auto until = Clock::now() + kDeadline; !done(text) && Clock::now() < until;) {
        char bytes[512];
        const ssize_t got = ::read(reader_, bytes, sizeof bytes);
        // Zero (no writer has it open) and an error such as EAGAIN (nothing to read yet) both mean
        // try again, so a writer may come late or reopen.
        if (got > 0)
            text.append(bytes, static_cast<std::size_t>(got));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
}

void StalledFifo::fill() {
    if (filler_ < 0) filler_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler_ < 0) throw std::runtime_error("open " + path_ + " to fill it: " + std::strerror(errno));
    // To the last byte: what no longer fits in a page of the pipe would fit in the next.
    const std::string chunk(512, 'f');
    // A write this small goes in whole or not at all, so each size repeats until refused: 300 free
    // bytes take 256, 32, 8 and 4.
    for (std::size_t size = chunk.size(); size > 0; size /= 2)
        while (::write(filler_, chunk.data(), size) > 0) {
        }
}

}  // namespace testkit
