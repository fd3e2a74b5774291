// Golden bytes of the CRC and the block framing, written out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crc.h"
#include "faults.h"
#include "frame.h"
#include "testkit/files.h"

namespace tidelink::sim {
namespace {

// The emulator's framing works on unsigned bytes.
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string hex(const Bytes& b) { return testkit::hex(std::string(b.begin(), b.end())); }

TEST(Crc16, MatchesTheCheckValueAndKnownBlocks) {
    const struct {
        Bytes data;
        std::uint16_t crc;
    } cases[] = {
        {bytes("123456789"), 0x31C3},  // the CRC-16/XMODEM check value
        {{0x41, 0x02, 0xFF}, 0x520F},  // 41 02 FF: one byte to escape
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0xFF}, 0xCC5D},
        {bytes("A"), 0x58E5},
        {{}, 0x0000},  // no data: the initial register
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc16(c.data), c.crc) << hex(c.data);
    }
}

TEST(EncodeBlock, EscapesOnlyTheThreeFramingBytes) {
    const struct {
        Bytes data;
        std::uint16_t crc;
        Bytes wire;
    } cases[] = {
        // The escape example: 01, 02 and 03 go as 03 and the byte plus 3.
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0xFF},
         0xCC5D,
         {0x01, 0x00, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0xFF, 0x02, 0x5D, 0xCC}},
        {{0x41, 0x02, 0xFF}, 0x520F, {0x01, 0x41, 0x03, 0x05, 0xFF, 0x02, 0x0F, 0x52}},
        // The CRC word is never escaped, even when it holds framing bytes.
        {{0x7E}, 0x0302, {0x01, 0x7E, 0x02, 0x02, 0x03}},
        {{}, 0x0000, {0x01, 0x02, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(encodeBlock(c.data, c.crc)), hex(c.wire)) << hex(c.data);
    }
}

// The faults that only the CRC's high byte can show must really be such: the
// low byte stays right, the word as a whole does not.
TEST(Faults, HighByteDamageLeavesTheLowByteOfTheCrcRight) {
    Prng prng(5);
    for (std::size_t size : {2u, 3u, 17u, 1023u, 1024u}) {
        for (int round = 0; round < 20; ++round) {
            Bytes data(size);
            for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(prng.next());
            const std::uint16_t crc = crc16(data);
            Bytes spoilt = data;
            spoilHighByteOnly(spoilt, prng);
            const unsigned delta = crc16(spoilt) ^ crc;
            EXPECT_EQ(delta & 0xFFu, 0u) << size;
            EXPECT_NE(delta, 0u) << size;
            std::size_t first = 0, last = 0, changed = 0;
            for (std::size_t i = 0; i < size; ++i) {
                if (spoilt[i] == data[i]) continue;
                if (changed++ == 0) first = i;
                last = i;
            }
            EXPECT_LE(last - first, 1u) << "two neighbouring bytes at most";

            const std::uint16_t word = spoilHighByte(crc, prng);
            EXPECT_EQ(word & 0xFFu, crc & 0xFFu);
            EXPECT_NE(word >> 8, crc >> 8);
        }
    }
}

}  // namespace
}  // namespace tidelink::sim
