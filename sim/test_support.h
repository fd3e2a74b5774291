// Helpers shared by the emulator's tests: the program started as a child, and reads
// and writes on a descriptor that give up at a deadline, so that no test can hang.
// Bytes are the kit's std::string; the folders, files and the launcher are the kit's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/files.h"
#include "testkit/program.h"

namespace tidelink::sim::test_support {

using testkit::Clock;
using testkit::kDeadline;

// A running omnigo-sim with no console input and its output in the files OUTPUTS.out
// and OUTPUTS.err; killed at the end of the test if still running. With
// `fileSizeLimit`, its writes beyond that many bytes of a file fail, as on a disk that
// fills up, and SIGXFSZ keeps its default action: the emulator itself must ignore it.
class Sim : public testkit::Program {
public:
    Sim(const std::vector<std::string>& args, const std::string& outputs,
        std::optional<unsigned long> fileSizeLimit = std::nullopt)
        : Program(options(args, outputs, fileSizeLimit)) {}

private:
    static Options options(const std::vector<std::string>& args, const std::string& outputs,
                           std::optional<unsigned long> fileSizeLimit) {
        Options run;
        run.fileSizeLimit = fileSizeLimit;
        run.ignoreFileSizeSignal = false;
        run.argv = {OMNIGO_SIM_PATH};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.stdinPath = "/dev/null";
        run.stdoutPath = outputs + ".out";
        run.stderrPath = outputs + ".err";
        return run;
    }
};

inline void makeDir(const std::string& path) { mkdir(path.c_str(), 0755); }

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Reads from fd until n bytes arrived or the deadline passed.
inline std::string readBytes(int fd, std::size_t n, Clock::duration wait = kDeadline) {
    std::string got;
    const auto until = Clock::now() + wait;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t r = ::read(fd, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Reads one reply: everything up to and including the first ";".
inline std::string readReply(int fd) {
    std::string text;
    while (text.empty() || text.back() != ';') {
        const std::string b = readBytes(fd, 1);
        if (b.empty()) return text + "<timeout>";
        text += b;
    }
    return text;
}

// Writes all of b to fd, or fails the test at the deadline (a peer that stops
// reading fills the line's queue). fd is made non-blocking meanwhile, so that
// no single write can outlast the deadline.
inline void writeBytes(int fd, std::string_view b, Clock::duration wait = kDeadline) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto until = Clock::now() + wait;
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t w = ::write(fd, b.data() + done, b.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || left <= 0) break;
        pollfd p {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    fcntl(fd, F_SETFL, flags);
    if (done < b.size()) ADD_FAILURE() << "wrote " << done << " of " << b.size() << " bytes before the deadline";
}

// True if nothing arrives on fd for a short while.
inline bool silent(int fd) {
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
}

}  // namespace tidelink::sim::test_support
