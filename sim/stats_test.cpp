// The stats file: every counter written and read back under one name, a file
// that is not one refused, and the README naming exactly the counters there are.
#include "stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace tidelink::sim {
namespace {

// A counter added to Stats but not to the table would never reach the file.
TEST(Stats, EveryCounterHasOneRowAndSurvivesTheFile) {
    // Holds only while Stats has nothing but 64-bit counters: one more counter without a row makes
    // the struct 8 bytes larger than the table accounts for.
    ASSERT_EQ(sizeof(Stats), std::size(kStatFields) * sizeof(std::uint64_t));
    Stats stats;
    std::uint64_t value = 1;
    for (const StatField& field : kStatFields) {
        // The size check alone would pass a table that lists one counter twice and leaves another
        // out; the repeated one is already nonzero here.
        EXPECT_EQ(stats.*field.member, 0u) << field.name << " shares its counter with an earlier row";
        stats.*field.member = value;
        value = value * 10 + 7;  // distinct, and up to 19 digits
    }
    const std::string text = formatStats(stats);
    EXPECT_TRUE(text.starts_with("blocks_sent 1\nblocks_received 17\n")) << text;
    EXPECT_EQ(parseStats(text), stats);
    // Empty text is a valid file with every counter at zero, unlike the missing file in the next
    // test, which gives nullopt.
    EXPECT_EQ(parseStats(""), Stats {});
}

TEST(Stats, TextThatIsNoStatsFileIsRefused) {
    const struct {
        const char* why;
        // The number in "beyond 64 bits" is 2^64, one more than a counter can hold.
        const char* text;
    } cases[] = {
        {"an unknown name", "files_sent 1\nfiles_lost 2\n"},
        {"a name twice", "files_sent 1\nfiles_sent 2\n"},
        {"no value", "files_sent\n"},
        {"an empty value", "files_sent \n"},
        {"a sign", "files_sent -1\n"},
        {"two blanks", "files_sent  1\n"},
        {"a trailing blank", "files_sent 1 \n"},
        {"a CR line end", "files_sent 1\r\n"},
        {"cut short", "files_sent 1\nfiles_rec"},
        {"beyond 64 bits", "files_sent 18446744073709551616\n"},
        {"a byte beyond ASCII", "files_sent 1\xc3\xa9\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseStats(c.text), std::nullopt) << c.why;
    EXPECT_EQ(readStats(TIDELINK_SOURCE_DIR "/no/such/stats"), std::nullopt);
}

TEST(Stats, TheReadmeNamesEveryCounter) {
    std::ifstream in(TIDELINK_SOURCE_DIR "/sim/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t from = readme.find("\n## Stats\n");
    ASSERT_NE(from, std::string::npos);
    // The search starts at from + 1 so that it does not find this heading again. If no section
    // follows, npos - from still exceeds what is left, and substr stops at the end.
    const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
    std::set<std::string> named;
    for (std::size_t at = section.find('`'); at != std::string::npos; at = section.find('`', at + 1)) {
        const std::size_t end = section.find('`', at + 1);
        if (end == std::string::npos) break;
        const std::string word = section.substr(at + 1, end - at - 1);
        // Quoted text with a digit, blank or capital is passed over, so a counter named with one
        // would never be found here.
        if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) named.insert(word);
        // Moves on to the closing backtick, so that the next search starts after it and does not
        // take it for an opening one.
        at = end;
    }
    std::set<std::string> table;
    for (const StatField& field : kStatFields) table.insert(std::string(field.name));
    // Equality fails both for a counter the README lacks and for a name it still lists after the
    // row is gone.
    EXPECT_EQ(named, table);
}

}  // namespace
}  // namespace tidelink::sim
