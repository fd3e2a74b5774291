// Wire form of one transfer block, as the handheld sends it.
//
// A block is the start byte 0x01, the data with the escape rule applied
// (0x01, 0x02 and 0x03 travel as 0x03 followed by the byte plus 3), the end
// byte 0x02 and the CRC word low byte first, never escaped. The receiving
// side is not here: the device reads blocks byte by byte off the line
// (device_transfer.cpp), because that is where stray bytes and rejects interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tidelink::sim {

constexpr std::uint8_t kBlockStart = 0x01;
constexpr std::uint8_t kBlockEnd = 0x02;
constexpr std::uint8_t kEscape = 0x03;
constexpr std::uint8_t kAccept = 0xFF;
constexpr std::uint8_t kReject = 0x01;
constexpr std::size_t kChunkSize = 1024;  // data bytes per block at most

// Appends the wire form of one data byte (one or two bytes) to out.
void escapeByte(std::vector<std::uint8_t>& out, std::uint8_t byte);

// The whole block for data, carrying the given CRC word. The CRC is a
// parameter, not computed here, so that a fault can put a wrong one on the
// wire while the data stays framed correctly.
std::vector<std::uint8_t> encodeBlock(std::span<const std::uint8_t> data, std::uint16_t crc);

}  // namespace tidelink::sim
