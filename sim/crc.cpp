/*
 * Each byte is XORed into the top of a 16-bit register and shifted out high bit first; empty data
 * gives 0.
 */
#include "crc.h"

namespace tidelink::sim {

std::uint16_t crc16(std::span<const std::uint8_t> data) {
    unsigned reg = 0;
    for (std::uint8_t byte : data) {
        reg ^= static_cast<unsigned>(byte) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ 0x1021u : reg << 1;
            reg &= 0xFFFFu;
        }
    }
    return static_cast<std::uint16_t>(reg);
}

}  // namespace tidelink::sim
