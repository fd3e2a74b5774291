#include "link/reply.h"

#include "link/line.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace tidelink {

char buf[kReplySize];

void readReply(int port, char* reply) {
    const WaitingFor waiting("its reply");
    readReply(port, reply, {});
}

namespace {

// The last two places are kept for the blank and the terminator.
constexpr std::size_t kTextMax = kReplySize - 2;

std::size_t lastCut = 0;

std::size_t storeText(char* reply, std::string_view text) {
    const std::size_t p = std::min(text.size(), kTextMax);
    lastCut = text.size() - p;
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
        if (p < kTextMax)
            reply[p++] = static_cast<char>(byte);
        else
            ++lastCut;
    }
    closeText(reply, p);
}

std::size_t takeReplyCut() { return std::exchange(lastCut, 0); }

void storeReply(char* reply, std::string_view text) { closeText(reply, storeText(reply, text)); }

void sendCommand(int port, std::string_view code) {
    // The whole command in one piece, as the device expects a bare command to arrive.
    char piece[8] = {};
    // Takes at most 7 characters, leaving room for the "!".
    std::size_t n = code.copy(piece, sizeof piece - 1);
    piece[n++] = '!';
    writeLine(port, piece, n);
}

// A command with arguments goes out whole as well, in one write.
void sendCommand(int port, std::string_view code, std::string_view arg) {
    std::string command;
    command.reserve(code.size() + arg.size() + 1);
    command.append(code).append(arg).push_back('!');
    writeLine(port, command.data(), command.size());
}

void sendCommand(int port, std::string_view code, std::string_view arg1, std::string_view arg2) {
    std::string command;
    command.reserve(code.size() + arg1.size() + arg2.size() + 2);
    command.append(code).append(arg1).append("!").append(arg2).push_back('!');
    writeLine(port, command.data(), command.size());
}

}  // namespace tidelink
