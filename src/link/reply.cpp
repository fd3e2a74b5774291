#include "link/reply.h"

#include "link/line.h"

namespace tidelink {

char buf[kReplySize];

void readReply(int port, char* reply) {
    // The last two places are kept for the blank and the terminator.
    constexpr std::size_t kTextMax = kReplySize - 2;
    std::size_t p = 0;
    for (;;) {
        unsigned char byte = readLineByte(port);
        if (byte == ';') break;
        if (p < kTextMax) reply[p++] = static_cast<char>(byte);
    }
    reply[p] = ' ';
    reply[p + 1] = '\0';
}

void sendCommand(int port, std::string_view code) {
    // The whole command in one piece, as the device expects a bare command to arrive.
    char piece[8] = {};
    std::size_t n = code.copy(piece, sizeof piece - 1);
    piece[n++] = '!';
    writeLine(port, piece, n);
}

void sendCommand(int port, std::string_view code, std::string_view arg) {
    writeLine(port, code.data(), code.size());
    writeLine(port, arg.data(), arg.size());
    writeLine(port, "!", 1);
}

void sendCommand(int port, std::string_view code, std::string_view arg1, std::string_view arg2) {
    sendCommand(port, code, arg1);
    writeLine(port, arg2.data(), arg2.size());
    writeLine(port, "!", 1);
}

}  // namespace tidelink
