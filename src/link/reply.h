// Sending device commands (device_commands.h) and reading device replies.
//
// A device reply is text of any length closed by the first ";". `readReply` stores it
// into the buffer it is handed (the session hands it `buf`, the one global reply
// buffer) as a NUL-terminated string with a blank in place of the ";", which the
// session prints as the next prompt. Replies are never interpreted.
#pragma once

#include "link/device_commands.h"

#include <cstddef>
#include <string_view>

namespace tidelink {

constexpr std::size_t kReplySize = 65536;

// The session's reply buffer: the last device reply, NUL-terminated, ending in one
// blank.
extern char buf[kReplySize];

// Reads one reply, byte by byte up to and including the first ";", into `reply`
// (kReplySize bytes). Text beyond what fits is read and dropped so the line stays in
// step; nothing after the ";" is taken from the line. Throws Fatal on a dead line.
void readReply(int port, char* reply);

// The same for a reply whose first bytes, `begun` (without its ";"), were already taken
// from the line. It waits under the caller's WaitingFor.
void readReply(int port, char* reply, std::string_view begun);

// How many bytes of the last reply read did not fit the reply buffer and are not in it;
// 0 when it was whole. Asking clears it, so that each cut is told once.
std::size_t takeReplyCut();

// Stores `text`, a whole reply without its ";" already taken from the line, as
// readReply would have.
void storeReply(char* reply, std::string_view text);

// Writes a device command whole, in one write: the code, then each argument followed
// by "!". With no arguments the code is followed by a single "!".
void sendCommand(int port, std::string_view code);
void sendCommand(int port, std::string_view code, std::string_view arg);
void sendCommand(int port, std::string_view code, std::string_view arg1, std::string_view arg2);

}  // namespace tidelink
