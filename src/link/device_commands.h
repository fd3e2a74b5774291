// The device commands: the byte that starts each, the command codes and the
// directions of a transfer request; and the bytes and size of a transfer's blocks.
//
// A device command is ESC, a command code and, depending on the code, argument text
// closed by "!" (sendCommand in reply.h), a transfer request, or nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace tidelink {

constexpr unsigned char kEsc = 0x1B;  // starts every device command

// The command codes, each with its leading ESC.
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

// A block of a file body: kBlockStart, at most kChunkSize data bytes (0x01..0x03 sent
// as kBlockEscape and the byte + 3), kBlockEnd and the CRC word; the receiver answers
// kAccept, or kReject for "send it again".
constexpr std::size_t kChunkSize = 1024;
constexpr unsigned char kBlockStart = 0x01;
constexpr unsigned char kBlockEnd = 0x02;
constexpr unsigned char kBlockEscape = 0x03;  // before a data byte 0x01..0x03, sent + 3
constexpr unsigned char kAccept = 0xFF;
constexpr unsigned char kReject = 0x01;

}  // namespace tidelink
