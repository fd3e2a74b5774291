#include "link/line.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tidelink {

namespace {

[[noreturn]] void lineLost(const char* what, int err) {
    std::string message = "\nThe connection to the Omnigo was lost (";
    message += what;
    message += err != 0 ? std::strerror(err) : "the other end closed the line";
    message += ").\n";
    throw Fatal(message);
}

}  // namespace

unsigned char readLineByte(int port) {
    unsigned char byte = 0;
    for (;;) {
        ssize_t got = ::read(port, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        // A pty whose other side has closed reports EIO; a pipe or socket reports 0.
        lineLost("read: ", got == 0 ? 0 : errno);
    }
}

void writeLine(int port, const void* bytes, std::size_t count) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t put = ::write(port, next, count);
        if (put > 0) {
            next += put;
            count -= static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else {
            lineLost("write: ", put == 0 ? 0 : errno);
        }
    }
}

}  // namespace tidelink
