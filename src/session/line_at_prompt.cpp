#include "session/line_at_prompt.h"

#include "link/line.h"
#include "link/open_posix.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tidelink {

namespace {

int lostWith = -1;             // the error a wait found the line lost with (0: hung up), or -1
bool pipedUnbuffered = false;  // standard input is a pipe read a byte at a time

bool isPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

pollfd lineAtPrompt() { return {openPort(), 0, 0}; }

bool lineLostAt(const pollfd& polled) {
    if (polled.fd < 0 || (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    // A hung-up tty reads as end of file; an error is what the next read would meet.
    lostWith = (polled.revents & POLLHUP) != 0 ? 0 : EIO;
    return true;
}

void endIfLineLost() {
    if (lostWith < 0) return;
    const int err = std::exchange(lostWith, -1);
    if (LineWatcher* w = lineWatcher(); w != nullptr) w->lost("read: ", err);
    throw lineLost("", "read: ", err);
}

void unbufferPipedInput() {
    if (!isPipe(STDIN_FILENO)) return;
    (void)std::setvbuf(stdin, nullptr, _IONBF, 0);
    pipedUnbuffered = true;
}

void awaitPipedByte(std::FILE* in) {
    if (in == stdin && pipedUnbuffered) awaitTypedLine();
}

void awaitTypedLine() {
    // A terminal hands over one line a read, and a pipe is read without a buffer, so
    // nothing waits in stdio's buffer when a new line is read.
    if (openPort() < 0 || (::isatty(STDIN_FILENO) == 0 && !isPipe(STDIN_FILENO))) return;
    pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, lineAtPrompt()};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the read says what is wrong
        }
        if (lineLostAt(fds[1])) endIfLineLost();
        if (fds[0].revents != 0) return;
    }
}

}  // namespace tidelink
