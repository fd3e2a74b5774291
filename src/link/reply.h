// Device commands and device replies.
//
// A device command is ESC, a command code and, depending on the code, argument text
// closed by "!", a transfer request, or nothing. A device reply is text of any length
// closed by the first ";". `readReply` stores the last reply in the one global reply
// buffer `buf` as a NUL-terminated string with a blank in place of the ";", which the
// session prints as the next prompt. Replies are never interpreted.
#pragma once

#include <cstddef>
#include <string_view>

namespace tidelink {

constexpr std::size_t kReplySize = 65536;

// The reply buffer: the last device reply, NUL-terminated, ending in one blank.
extern char buf[kReplySize];

// Device command codes, each with its leading ESC; the code is followed by what its
// form needs ("!", arguments, the transfer request) or nothing at all (EX).
namespace code {
constexpr std::string_view kEbon = "\033EBON";    // transfer mode off (command mode)
constexpr std::string_view kEboff = "\033EBOFF";  // transfer mode on
constexpr std::string_view kCd = "\033CD";        // change or report the directory
constexpr std::string_view kLm = "\033LM";        // list the current directory
constexpr std::string_view kFs = "\033FS";        // free space on the current drive
constexpr std::string_view kAd = "\033AD";        // available drives
constexpr std::string_view kRf = "\033RF";        // remove a file
constexpr std::string_view kMv = "\033MV";        // rename a file
constexpr std::string_view kCp = "\033CP";        // copy a file
constexpr std::string_view kMd = "\033MD";        // make a directory
constexpr std::string_view kRd = "\033RD";        // remove a directory
constexpr std::string_view kXf = "\033XF";        // transfer request
constexpr std::string_view kEx = "\033EX";        // disconnect, no "!"
}  // namespace code

constexpr unsigned char kDownload = 0x04;  // XF direction: device sends
constexpr unsigned char kUpload = 0x01;    // XF direction: host sends

// Reads one reply, byte by byte up to and including the first ";", into `reply`
// (kReplySize bytes). Text beyond what fits is read and dropped so the line stays in
// step; nothing after the ";" is taken from the line. Throws Fatal on a dead line.
void readReply(int port, char* reply);

// The same for a reply whose first bytes, `begun` (without its ";"), were already taken
// from the line. It waits under the caller's WaitingFor.
void readReply(int port, char* reply, std::string_view begun);

// Stores `text`, a whole reply without its ";" already taken from the line, as
// readReply would have.
void storeReply(char* reply, std::string_view text);

// Writes a device command in its pieces: the code, then each argument followed by
// "!". With no arguments the code is followed by a single "!".
void sendCommand(int port, std::string_view code);
void sendCommand(int port, std::string_view code, std::string_view arg);
void sendCommand(int port, std::string_view code, std::string_view arg1, std::string_view arg2);

}  // namespace tidelink
