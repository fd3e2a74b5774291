// The handheld's side of the wire, written for the tests alone: the command bytes the
// host must send, the little-endian encodings, the block framing and a CRC-16 computed
// bit by bit (not by table), so that it shares no fault with the program's table-driven
// one. The golden-byte tests pin both. Header-only, so the fuzz build can use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/prng.h"  // the one generator, shared with the emulator

namespace testkit {

using namespace std::string_literals;

// ---- Device commands, as the host must write them ---------------------------------
// ESC and the code, then each argument closed by "!", or a lone "!" without one; the
// disconnect has none. Every device command is spelled out here, once.

inline const std::string kEbon = "\033EBON!";                          // command mode
inline const std::string kEboff = "\033EBOFF!";                        // transfer mode, before XF
inline const std::string kStartDir = "\033CDB:\\geoworks\\document!";  // the first directory
inline const std::string kGetCwd = "\033CD!";                          // where am I
inline const std::string kList = "\033LM!";                            // ls, dir
inline const std::string kFreeSpace = "\033FS!";                       // free
inline const std::string kDrives = "\033AD!";                          // drives
inline const std::string kDisconnect = "\033EX";                       // quit, the end of input

inline std::string cdCommand(std::string_view dir) { return "\033CD" + std::string(dir) + "!"; }
inline std::string delCommand(std::string_view name) { return "\033RF" + std::string(name) + "!"; }
inline std::string renCommand(std::string_view from, std::string_view to) {
    return "\033MV" + std::string(from) + "!" + std::string(to) + "!";
}
inline std::string copyCommand(std::string_view from, std::string_view to) {
    return "\033CP" + std::string(from) + "!" + std::string(to) + "!";
}
inline std::string mkdirCommand(std::string_view name) { return "\033MD" + std::string(name) + "!"; }
inline std::string rmdirCommand(std::string_view name) { return "\033RD" + std::string(name) + "!"; }

constexpr char kDownload = '\x04';  // XF direction: the device sends
constexpr char kUpload = '\x01';    // XF direction: the host sends

// EBOFF, then the transfer request ESC "XF", the direction byte and the name with its 0x00.
inline std::string transferRequest(char direction, std::string_view name) {
    return kEboff + "\033XF" + direction + std::string(name) + '\0';
}
inline std::string downloadRequest(std::string_view name) { return transferRequest(kDownload, name); }
inline std::string uploadRequest(std::string_view remote) { return transferRequest(kUpload, remote); }

// ---- Encodings -------------------------------------------------------------------

inline std::string le16(unsigned value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

// CRC-16/XMODEM, one bit at a time.
constexpr std::uint16_t crc16(std::string_view data) {
    unsigned crc = 0;
    for (const char c : data) {
        crc ^= static_cast<unsigned>(static_cast<unsigned char>(c)) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        crc &= 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}
static_assert(crc16("123456789") == 0x31C3, "CRC-16/XMODEM check value");

// The same CRC a byte at a time, through a table made by the bitwise one above: for
// the fuzzers, which frame and check megabytes a second.
inline std::uint16_t crc16Bytewise(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t {};
        for (unsigned i = 0; i < 256; ++i) t[i] = crc16(std::string(1, static_cast<char>(i)));
        return t;
    }();
    unsigned crc = 0;
    for (const char c : data) crc = ((crc << 8) & 0xFFFF) ^ table[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}

// ---- Block framing ---------------------------------------------------------------

constexpr char kBlockStart = '\x01';
constexpr char kBlockEnd = '\x02';
constexpr char kAccept = '\xff';
constexpr char kReject = '\x01';
constexpr std::size_t kChunkSize = 1024;

// Escape styles a receiver must all take. kNormal is what a sender puts on the line
// (0x01-0x03 as 0x03 and the byte plus 3); kBareStart leaves 0x01 unescaped; kEscapeAll
// escapes every byte.
enum EscapeStyle : unsigned { kNormal = 0, kBareStart = 1, kEscapeAll = 2 };

// Appends `data` as it goes on the line, each byte escaped as `style` says.
inline void appendEscaped(std::string& out, std::string_view data, unsigned style = kNormal) {
    std::size_t n = out.size();
    out.resize(n + 2 * data.size());
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        const bool escape =
            (style & kEscapeAll) != 0 || b == 0x02 || b == 0x03 || (b == 0x01 && (style & kBareStart) == 0);
        if (escape) {
            out[n++] = '\x03';
            out[n++] = static_cast<char>((b + 3) & 0xFF);
        } else {
            out[n++] = c;
        }
    }
    out.resize(n);
}

// Appends one block with a given CRC word.
inline void appendBlock(std::string& out, std::string_view data, std::uint16_t crc, unsigned style = kNormal) {
    out += kBlockStart;
    appendEscaped(out, data, style);
    out += kBlockEnd;
    out += static_cast<char>(crc & 0xFF);
    out += static_cast<char>(crc >> 8);
}

// One block with a given CRC word.
inline std::string encodeBlock(std::string_view data, std::uint16_t crc, unsigned style = kNormal) {
    std::string out;
    appendBlock(out, data, crc, style);
    return out;
}

// One block as it goes on the line; crcDelta spoils the CRC word (0x0100 spoils only its
// high byte, 1 only its low byte).
inline std::string block(std::string_view data, unsigned crcDelta = 0) {
    return encodeBlock(data, static_cast<std::uint16_t>((crc16(data) + crcDelta) & 0xFFFF));
}

// A block's CRC word as the trace names it, "0x" and four hex digits; crcDelta as for
// block().
inline std::string crcText(std::string_view data, unsigned crcDelta = 0) {
    constexpr char kDigits[] = "0123456789abcdef";
    const unsigned crc = (crc16(data) + crcDelta) & 0xFFFF;
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(crc >> shift) & 0xF];
    return text;
}

// ---- Test data -------------------------------------------------------------------

// Every byte value once, 0x00 to 0xFF.
inline std::string allByteValues() {
    std::string out;
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

// A deterministic, not-too-regular file body with every byte value in it.
inline std::string patterned(std::size_t size, std::uint64_t seed = 1) {
    std::string out(size, '\0');
    tidelink::sim::Prng random(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = random.next();
        for (std::size_t j = i; j < size && j < i + 8; ++j, word >>= 8) out[j] = static_cast<char>(word & 0xFF);
    }
    return out;
}

}  // namespace testkit
