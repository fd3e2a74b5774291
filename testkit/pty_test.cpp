// The device's end of the line: what the tests read there must be what the program
// wrote, and a block that is not one must fail the test that reads it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testkit/pty.h"
#include "testkit/wire.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Writes `bytes` as the program would, on the slave's side.
void programWrites(PseudoTerminal& line, const std::string& bytes) {
    ASSERT_EQ(::write(line.heldSlave(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// receiveBlock undoes the escapes of a well-formed block and checks its CRC word.
TEST(PseudoTerminal, ReceivesAWholeBlockWithItsEscapesUndone) {
    for (const std::string& data : {""s, "\x41\x02\xff"s, allByteValues(), patterned(1024, 3)}) {
        SCOPED_TRACE(data.size());
        PseudoTerminal line;
        programWrites(line, block(data) + "after");
        EXPECT_EQ(line.receiveBlock(), std::optional<std::string>(data));
        EXPECT_EQ(line.read(5, 1s), "after") << "it reads no further than the CRC word";
    }
}

// Each frame that is not a good block gives nullopt and a failure that says why.
TEST(PseudoTerminal, ReceivingABadBlockFails) {
    const struct {
        const char* name;
        std::string frame;
        const char* why;
    } rows[] = {
        {"no_block_start", "\x41\x02"s, "expected a block start"},
        {"crc_word_spoilt", block("\x41\x02\xff", 1), "CRC word"},
        {"crc_word_high_byte_spoilt", block("abc", 0x0100), "CRC word"},
        {"ends_before_its_end_byte", "\x01\x41\x03"s, "ended early"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PseudoTerminal line;
        programWrites(line, row.frame);
        std::optional<std::string> got = std::string("untouched");
        EXPECT_NONFATAL_FAILURE(got = line.receiveBlock(200ms), row.why);
        EXPECT_EQ(got, std::nullopt);
    }
}

}  // namespace
}  // namespace testkit
