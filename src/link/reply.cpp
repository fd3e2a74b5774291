/*
 * Frames the text exchanged with the device: commands go out closed by "!", replies come in up to
 * ";". Both ways of storing a reply start with storeText and end with closeText, so they share one
 * limit and one ending.
 */
#include "link/reply.h"

#include "link/line.h"

#include <algorithm>
#include <cstring>

namespace tidelink {

char buf[kReplySize];

void readReply(int port, char* reply) {
    const WaitingFor waiting("its reply");
    readReply(port, reply, {});
}

namespace {

// The last two places are kept for the blank and the terminator.
constexpr std::size_t kTextMax = kReplySize - 2;

std::size_t storeText(char* reply, std::string_view text) {
    const std::size_t p = std::min(text.size(), kTextMax);
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (p > 0) std::memcpy(reply, text.data(), p);
    return p;
}

// Needs p <= kTextMax: at 65534 the blank takes that place and the terminator 65535, the last one.
void closeText(char* reply, std::size_t p) {
    reply[p] = ' ';
    reply[p + 1] = '\0';
}

}  // namespace

void readReply(int port, char* reply, std::string_view begun) {
    std::size_t p = storeText(reply, begun);
    for (;;) {
        unsigned char byte = readLineByte(port);
        if (byte == ';') break;
        if (p < kTextMax) reply[p++] = static_cast<char>(byte);
    }
    closeText(reply, p);
}

void storeReply(char* reply, std::string_view text) { closeText(reply, storeText(reply, text)); }

void sendCommand(int port, std::string_view code) {
    // The whole command in one piece, as the device expects a bare command to arrive.
    char piece[8] = {};
    // Takes at most 7 characters, leaving room for the "!".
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
    // This already closes the first argument, giving code, "a", "!", then "b", "!".
    sendCommand(port, code, arg1);
    writeLine(port, arg2.data(), arg2.size());
    writeLine(port, "!", 1);
}

}  // namespace tidelink
