// The first contact with the handheld: a hint when no reply comes, and a clean start.
//
// A wrong port, a straight cable or a handheld whose transfer program is not running
// give silence; a wrong rate gives noise, bytes that never make a reply; another
// program that reads the port takes bytes meant for this one. The session waits for the
// reply as long as it takes; this only tells the user, once, what may be wrong, how many
// bytes came if any did, and which other programs have the port open.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tidelink {

// How long the first reply may take before the hint is shown.
constexpr std::chrono::milliseconds kSilenceHintAfter {3000};

// How long the line must be quiet after the first reply before the session goes on:
// kQuietByteTimes byte times at the line's rate, and never less than kQuietAtLeast,
// which covers a USB adapter's latency and the host's scheduling on a fast line. Once a
// byte has come after the first reply, the handheld is known to be still sending, and
// the line must then be quiet for kQuietAfterLateBytes; all of it takes kQuietAtMost at
// most on a line that never falls quiet.
constexpr unsigned kQuietByteTimes = 24;
constexpr std::chrono::microseconds kQuietAtLeast {6000};
constexpr std::chrono::milliseconds kQuietAfterLateBytes {150};
constexpr std::chrono::milliseconds kQuietAtMost {2000};

// The quiet window at `rate` bit/s, 10 bits a byte.
std::chrono::microseconds quietWindow(unsigned rate);

// Reads the reply to the first command into `reply`, as readReply does. When it is
// not complete (up to its ";") within `after`, prints the hint on standard error,
// whether or not that is a terminal, and goes on waiting. Until then each byte is read
// with that deadline; after that the reply is read as any other.
//
// Then drops whatever comes until the line has been quiet for the quiet window: bytes a
// handheld was still sending when the port was opened, or a bridge's buffer, arrive
// after the flush at the open, and their ";" ends the first reply early; what the
// handheld then sends in answer to the first command must not be taken for the reply
// to the next. The first reply is never shown, so nothing the user needs is lost.
// The wait is never left out: a handheld may also answer commands of an earlier session
// that it had not read yet, after any silence, and the host cannot see that it has none.
void readFirstReply(int port, char* reply, const std::string& portName, unsigned rate,
                    std::chrono::milliseconds after = kSilenceHintAfter);

// What the hint names beside the bytes that came: other programs that have the port
// open, and whether bytes the line announced were taken before this program read them.
struct OtherReaders {
    std::vector<std::string> holders;  // "1234 (cat)"
    bool tookBytes = false;
};

// The hint after `after` without a reply, when `came` bytes came meanwhile;
// `onlyRejects`: each of them was 0x01, as a handheld still inside an upload answers.
std::string firstContactHint(const std::string& portName, unsigned rate, std::size_t came,
                             const OtherReaders& others = {}, bool onlyRejects = false);

}  // namespace tidelink
