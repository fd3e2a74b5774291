// The block framing as the scripted device speaks it, written for the tests
// alone (bit by bit, not by table) so that it shares no fault with the
// program. The golden bytes in the tests pin both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device_harness.h"

namespace e2e {

constexpr std::uint16_t crc16(std::string_view data) {
    std::uint16_t crc = 0;
    for (const char c : data) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned char>(c) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}
static_assert(crc16("123456789") == 0x31C3, "CRC-16/XMODEM check value");

// Data bytes 0x01..0x03 go as 0x03 and the byte plus 3.
inline std::string escaped(std::string_view data) {
    std::string out;
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 1 && b <= 3) {
            out += '\x03';
            out += static_cast<char>(b + 3);
        } else {
            out += c;
        }
    }
    return out;
}

// One block as it goes on the line; crcDelta spoils the CRC word.
inline std::string block(std::string_view data, unsigned crcDelta = 0) {
    return "\x01"s + escaped(data) + "\x02" + le16((crc16(data) + crcDelta) & 0xFFFF);
}

inline constexpr char kAccept = '\xff';
inline constexpr char kReject = '\x01';

// Every byte value once, 0x00 to 0xFF.
inline std::string allByteValues() {
    std::string out;
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

// A deterministic, not-too-regular file body with every byte value in it.
inline std::string patterned(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return out;
}

}  // namespace e2e
