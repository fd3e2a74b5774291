#include "transfer/local_file.h"

#include <gtest/gtest.h>

namespace tidelink {
namespace {

// Only control bytes are escaped: every other byte, UTF-8 or Latin-1 or no character
// at all, reaches the terminal as the device sent it.
TEST(Printable, EscapesControlBytesAlone) {
    const struct {
        std::string name;
        std::string shown;
    } rows[] = {
        {"NOTES.TXT", "NOTES.TXT"},
        {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
        {"caf\xe9\xff\x80", "caf\xe9\xff\x80"},
        {"\x1b[2J", "\\x1b[2J"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"\x7f ~", "\\x7f ~"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(printable(row.name), row.shown) << row.shown;
}

}  // namespace
}  // namespace tidelink
