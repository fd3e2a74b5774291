// The kit's own reference encoders: what every golden-byte test builds its expected
// bytes from, so a fault here would hide one in the program.
#include <gtest/gtest.h>

#include "testkit/wire.h"

namespace testkit {
namespace {

static_assert(kChunkSize == 1024, "a block carries at most 1024 data bytes");

// The table-driven CRC is made from the bitwise one; over data with every byte value in
// many orders and lengths, both must agree, and the bitwise one must match known values.
TEST(Wire, BytewiseCrcAgreesWithTheBitwiseOne) {
    EXPECT_EQ(crc16(""), 0x0000);
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    EXPECT_EQ(crcText("123456789"), "0x31c3");
    EXPECT_EQ(crcText("", 0x10001), "0x0001");
    EXPECT_EQ(crc16("\x41\x02\xff"), 0x520F);
    EXPECT_EQ(crc16(std::string(1, '\x01')), 0x1021);
    EXPECT_EQ(crc16(std::string(1, '\xff')), 0x1EF0);
    EXPECT_EQ(crc16Bytewise(allByteValues()), crc16(allByteValues()));
    for (std::size_t size : {0u, 1u, 2u, 3u, 255u, 256u, 1023u, 1024u, 1025u, 4099u}) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            const std::string data = patterned(size, seed);
            ASSERT_EQ(crc16Bytewise(data), crc16(data)) << size << " bytes, seed " << seed;
        }
    }
}

// Blocks and encodings as they go on the line, byte for byte.
TEST(Wire, EncodersGiveTheBytesOnTheLine) {
    const struct {
        const char* name;
        std::string encoded;
        std::string expected;
    } rows[] = {
        {"three_bytes_41_02_ff", block("\x41\x02\xff"), "\x01\x41\x03\x05\xff\x02\x0f\x52"},
        {"escapes_01_02_03_only", block("\x00\x01\x02\x03\x04\xff"s),
         "\x01\x00\x03\x04\x03\x05\x03\x06\x04\xff\x02"s + le16(crc16("\x00\x01\x02\x03\x04\xff"s))},
        {"crc_high_byte_spoiled", block("\x41\x02\xff", 0x0100), "\x01\x41\x03\x05\xff\x02\x0f\x53"},
        {"empty_block", block(""), "\x01\x02\x00\x00"s},
        {"le16", le16(0x1234), "\x34\x12"},
        {"le32", le32(0xFFFFFFFEu), "\xfe\xff\xff\xff"},
        {"download_request", downloadRequest("A.TXT"),
         "\033EBOFF!\033XF\x04"
         "A.TXT\0"s},
    };
    for (const auto& row : rows) EXPECT_EQ(row.encoded, row.expected) << row.name;
}

}  // namespace
}  // namespace testkit
