/*
 * Frames a block in one pass, escaping the data byte by byte and taking the CRC word as given.
 */
#include "frame.h"

namespace tidelink::sim {

void escapeByte(std::vector<std::uint8_t>& out, std::uint8_t byte) {
    if (byte == kBlockStart || byte == kBlockEnd || byte == kEscape) {
        out.push_back(kEscape);
        // Gives 0x04 to 0x06, so no raw end byte is left inside the data.
        out.push_back(static_cast<std::uint8_t>(byte + 3));
    } else {
        out.push_back(byte);
    }
}

std::vector<std::uint8_t> encodeBlock(std::span<const std::uint8_t> data, std::uint16_t crc) {
    std::vector<std::uint8_t> out;
    // Worst case, every byte escaped: 1024 data bytes take 2052.
    out.reserve(2 * data.size() + 4);
    out.push_back(kBlockStart);
    for (std::uint8_t byte : data) escapeByte(out, byte);
    out.push_back(kBlockEnd);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

}  // namespace tidelink::sim
