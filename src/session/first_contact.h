// The first contact with the handheld: a hint when no reply comes.
//
// A wrong port, a straight cable or a handheld whose transfer program is not running
// give silence; a wrong rate gives noise, bytes that never make a reply. The session
// waits for the reply as long as it takes; this only tells the user, once, what may be
// wrong, and how many bytes came if any did.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tidelink {

// How long the first reply may take before the hint is shown.
constexpr std::chrono::milliseconds kSilenceHintAfter {3000};

// Reads the reply to the first command into `reply`, as readReply does. When it is
// not complete (up to its ";") within `after`, prints the hint on standard error,
// whether or not that is a terminal, and goes on waiting. Until then each byte is read
// with that deadline; after that the reply is read as any other.
void readFirstReply(int port, char* reply, const std::string& portName, unsigned rate,
                    std::chrono::milliseconds after = kSilenceHintAfter);

// The hint after `after` without a reply, when `came` bytes came meanwhile.
std::string firstContactHint(const std::string& portName, unsigned rate, std::size_t came);

}  // namespace tidelink
