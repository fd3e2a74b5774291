// Golden bytes of the CRC and the block framing, written out by hand.
#include <gtest/gtest.h>

#include "crc.h"
#include "frame.h"
#include "test_support.h"

namespace tidelink::sim {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::hex;

TEST(Crc16, MatchesPublishedAndWorkedValues) {
    const struct {
        Bytes data;
        std::uint16_t crc;
    } cases[] = {
        {bytes("123456789"), 0x31C3},  // the CRC-16/XMODEM check value
        {{0x41, 0x02, 0xFF}, 0x520F},  // the three-byte upload example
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

}  // namespace
}  // namespace tidelink::sim
