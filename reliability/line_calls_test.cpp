// The line's own reads and requests to the driver, wrapped at link time
// (CMakeLists.txt), so that a test can put another reader's theft of a byte exactly
// where it wants it, and see which requests reach a line that has hung up.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "link/open_posix.h"
#include "link/reply.h"
#include "session/ends.h"
#include "session/first_contact.h"
#include "testkit/capture.h"
#include "testkit/pty.h"

namespace {

int stealFrom = -1;  // the port whose next bytes another reader takes, one a read
int steals = 0;
int watchedRequests = -1;             // the port whose driver requests are kept
std::vector<unsigned long> requests;  // in order
int requestsTo = -1;                  // a pipe each request and its value go to, from a child

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void* bytes, size_t n);
int __real_ioctl(int fd, unsigned long request, ...);

// Another program read the byte first: the line said it was there, and it is gone.
ssize_t __wrap_read(int fd, void* bytes, size_t n) {
    if (fd == stealFrom && steals > 0) {
        char taken = 0;
        if (__real_read(fd, &taken, 1) == 1) {
            --steals;
            errno = EAGAIN;
            return -1;
        }
    }
    return __real_read(fd, bytes, n);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (fd == watchedRequests) requests.push_back(request);
    if (fd == watchedRequests && requestsTo >= 0) {
        const unsigned long sent[2] = {request, reinterpret_cast<unsigned long>(argument)};
        (void)::write(requestsTo, sent, sizeof sent);
    }
    return __real_ioctl(fd, request, argument);
}
}

namespace tidelink {
namespace {

using namespace std::chrono_literals;

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// A byte that another reader took before this program read it is told in the hint,
// though the reads after it found their bytes: the hint names the other reader when
// no process can be named.
TEST(FirstContactHint, SaysBytesWereTakenThoughLaterReadsGotTheirs) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    stealFrom = fds[0];
    steals = 1;
    writeAll(fds[1], "s");
    std::thread device([&] {
        std::this_thread::sleep_for(30ms);
        writeAll(fds[1], "abc");  // noise, no reply in time
        std::this_thread::sleep_for(300ms);
        writeAll(fds[1], ";");
    });
    const std::string err = testkit::writtenBy(
        STDERR_FILENO, [&] { EXPECT_NO_THROW(readFirstReply(fds[0], buf, "/dev/ttyX9", 9600, 150ms)); });
    device.join();
    stealFrom = -1;
    EXPECT_EQ(steals, 0);
    EXPECT_NE(err.find("3 bytes came but no reply"), std::string::npos) << err;
    EXPECT_NE(err.find("Another program seems to read /dev/ttyX9 as well: bytes came that tidelink did not get."),
              std::string::npos)
        << err;
    ::close(fds[0]);
    ::close(fds[1]);
}

// A real line that has hung up (the cable pulled, the adapter gone) gets no settings
// written back at the end, nor any other request: nothing is there to take them.
TEST(LineEnd, AHungUpLineGetsNoSettingsBack) {
    testkit::PseudoTerminal line;
    const int port = openOmnigo(line.slavePath(), 19200, {.asRealPort = true});
    ASSERT_GE(port, 0);
    line.hangUp();
    watchedRequests = port;
    requests.clear();
    closeOmnigo(port);
    watchedRequests = -1;
    EXPECT_EQ(requests, std::vector<unsigned long> {}) << "requests to the driver after the hang-up";
}

// A signal ends the run with what the line has not sent yet dropped, not drained to
// the handheld: a real port's output queue is flushed as its settings go back. In a
// child, which the signal ends.
TEST(LineEnd, ASignalDropsWhatWasNotSent) {
    testkit::PseudoTerminal line;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const SessionEnds ends;
        int port = -1;
        try {
            port = openOmnigo(line.slavePath(), 19200, {.asRealPort = true});
        } catch (...) {
            ::_exit(3);
        }
        watchedRequests = port;
        requestsTo = report[1];
        (void)::raise(SIGTERM);
        ::_exit(4);  // the signal did not end it
    }
    ::close(report[1]);
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    unsigned long got[2];
    while (::read(report[0], got, sizeof got) == ssize_t(sizeof got)) seen.emplace_back(got[0], got[1]);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    const auto flush = std::find(seen.begin(), seen.end(), std::pair<unsigned long, unsigned long> {TCFLSH, TCOFLUSH});
    EXPECT_NE(flush, seen.end()) << "the unsent bytes were not dropped";
}

}  // namespace
}  // namespace tidelink
