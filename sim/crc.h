// CRC-16 of the emulated handheld's block framing.
//
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. The emulator computes it bit by bit on purpose: the host uses a table,
// so a wrong table entry on the host shows up as a rejected block instead of
// being mirrored here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tidelink::sim {

// CRC-16/XMODEM of data, starting from register 0.
std::uint16_t crc16(std::span<const std::uint8_t> data);

}  // namespace tidelink::sim
