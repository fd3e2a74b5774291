#include "session/tidelink.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A console stream that is closed at start would lend its number to the next thing
// opened: the serial line would become standard input, output or error, and the
// session would read the handheld's bytes as commands or write its prompt and status
// onto the line. Each closed one is opened onto /dev/null first. Since open takes the
// lowest free number, going from 0 up fills exactly the closed ones.
bool fillClosedConsoleStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!fillClosedConsoleStreams()) return 1;  // nowhere safe to put the line, nor to say so
    return tidelink::runTidelink(argc, argv);
}
