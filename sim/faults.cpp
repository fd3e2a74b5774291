#include "faults.h"

#include <bit>
#include <vector>

#include "crc.h"

namespace tidelink::sim {

void flipOneBit(std::span<std::uint8_t> data, Prng& prng) {
    const std::size_t at = static_cast<std::size_t>(prng.below(data.size()));
    data[at] = static_cast<std::uint8_t>(data[at] ^ (1u << prng.below(8)));
}

void spoilHighByteOnly(std::span<std::uint8_t> data, Prng& prng) {
    const std::size_t at = static_cast<std::size_t>(prng.below(data.size() - 1));
    // The CRC starts from zero and has no final XOR, so it is linear: the damaged
    // data's CRC is the old one XOR the CRC of the change alone, which is two bytes
    // and the zeros after them (zeros before them leave the register at zero).
    std::vector<std::uint8_t> change(data.size() - at, 0);
    std::uint16_t image[16];
    for (unsigned bit = 0; bit < 16; ++bit) {
        change[0] = static_cast<std::uint8_t>(bit < 8 ? 1u << bit : 0);
        change[1] = static_cast<std::uint8_t>(bit < 8 ? 0 : 1u << (bit - 8));
        image[bit] = crc16(change);
    }
    // Each of the 65,535 changes moves the CRC differently; walk them in Gray-code
    // order, one XOR a step, and keep the 255 that leave its low byte alone.
    std::vector<std::uint16_t> fitting;
    unsigned delta = 0;
    for (unsigned i = 1; i < 0x10000; ++i) {
        delta ^= image[std::countr_zero(i)];
        if ((delta & 0xFFu) == 0) fitting.push_back(static_cast<std::uint16_t>(i ^ (i >> 1)));
    }
    const std::uint16_t pick = fitting[static_cast<std::size_t>(prng.below(fitting.size()))];
    data[at] = static_cast<std::uint8_t>(data[at] ^ (pick & 0xFFu));
    data[at + 1] = static_cast<std::uint8_t>(data[at + 1] ^ (pick >> 8));
}

std::uint16_t spoilHighByte(std::uint16_t crc, Prng& prng) {
    return static_cast<std::uint16_t>(crc ^ ((1 + prng.below(255)) << 8));
}

}  // namespace tidelink::sim
