// The line's own reads and requests to the driver, wrapped at link time
// (CMakeLists.txt), so that a test can put another reader's theft of a byte exactly
// where it wants it, and see which requests reach a line that has hung up.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/open_posix.h"
#include "link/reply.h"
#include "session/first_contact.h"
#include "testkit/capture.h"
#include "testkit/pty.h"

namespace {

int stealFrom = -1;  // the port whose next bytes another reader takes, one a read
int steals = 0;
int watchedRequests = -1;             // the port whose driver requests are kept
std::vector<unsigned long> requests;  // in order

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

}  // namespace
}  // namespace tidelink
