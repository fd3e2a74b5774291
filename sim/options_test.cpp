// The option table: what each option sets, what is refused, and that the usage
// text, the man page and the README name exactly the options of the table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "options.h"

namespace tidelink::sim {
namespace {

// One command line sets every field checked below, in both spellings: the value as the next
// argument (--speed 115200) or joined by an equals sign (--port=/dev/ttyUSB0). The corruption
// rates differ from one another, so a row that wrote into its neighbour's field would be noticed.
TEST(Options, EachOptionSetsItsField) {
    Options o;
    ASSERT_EQ(parseOptions({"--root",
                            "r",
                            "--demo",
                            "--port=/dev/ttyUSB0",
                            "--speed",
                            "115200",
                            "--once",
                            "--path-file",
                            "p",
                            "--transcript",
                            "t",
                            "--stats=s",
                            "--full-names",
                            "--crlf",
                            "--free-space",
                            "65536",
                            "--pace",
                            "19200",
                            "--reject-blocks",
                            "2,5",
                            "--reject-rate",
                            "0.25",
                            "--corrupt-data",
                            "0.1",
                            "--corrupt-crc",
                            "0.2",
                            "--corrupt-high",
                            "0.3",
                            "--corrupt-received",
                            "0.4",
                            "--stray",
                            "1",
                            "--stale",
                            "ok;\\x1B\\e\\\\\\r\\n\\t\\xff",
                            "--noise-bytes",
                            "40",
                            "--noise-ms",
                            "3000",
                            "--silent-after",
                            "0",
                            "--seed",
                            "7",
                            "--version",
                            "-h"},
                           o),
              "");
    EXPECT_EQ(o.root, "r");
    EXPECT_TRUE(o.demo);
    EXPECT_EQ(o.port, "/dev/ttyUSB0");
    EXPECT_EQ(o.bitRate, 115200u);
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.pathFile, "p");
    EXPECT_EQ(o.device.transcriptPath, "t");
    EXPECT_EQ(o.device.statsPath, "s");
    EXPECT_TRUE(o.device.fullNames);
    EXPECT_TRUE(o.device.crlf);
    EXPECT_EQ(o.device.freeSpace, 65536);
    EXPECT_EQ(o.device.paceBps, 19200u);
    // The comma-separated list becomes a set, so the order of the block numbers does not matter.
    EXPECT_EQ(o.device.faults.rejectBlocks, (std::set<std::uint64_t> {2, 5}));
    // Doubles are compared exactly: the parser must turn the text into the same nearest value that
    // the compiler gives the literal.
    EXPECT_EQ(o.device.faults.rejectRate, 0.25);
    EXPECT_EQ(o.device.faults.corruptData, 0.1);
    EXPECT_EQ(o.device.faults.corruptCrc, 0.2);
    EXPECT_EQ(o.device.faults.corruptHigh, 0.3);
    EXPECT_EQ(o.device.faults.corruptReceived, 0.4);
    // A probability of 1 is accepted here, while --corrupt-received refuses it in the test below.
    EXPECT_EQ(o.device.faults.stray, 1.0);
    // The argument holds its escapes as text: \x1B and \e both become the ESC byte, a doubled
    // backslash becomes one, and hex digits work in either case.
    EXPECT_EQ(o.device.faults.stale, "ok;\x1b\x1b\\\r\n\t\xff");
    EXPECT_EQ(o.device.faults.noiseBytes, 40u);
    EXPECT_EQ(o.device.faults.noiseMs, 3000u);
    EXPECT_EQ(o.device.faults.silentAfter, 0u);
    EXPECT_EQ(o.device.faults.seed, 7u);
    // --version does not end the parsing, since the -h after it still sets help.
    EXPECT_TRUE(o.version);
    EXPECT_TRUE(o.help);
}

// The cases --bogus and --root alone give no root and still expect their own message, so the check
// for a missing root has to come after the arguments are read.
TEST(Options, RefusalsSayWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--root", "r", "stray"}, "unknown option 'stray'"},
        {{"--root"}, "option --root needs a value"},
        {{"--root="}, "option --root needs a non-empty value"},
        {{"--root", "r", "--once=yes"}, "option --once takes no value"},
        {{"--root", "r", "--corrupt-received", "1"},
         "--corrupt-received: expected a probability from 0 to below 1, got '1'"},
        {{"--root", "r", "--stray", "1.5"}, "--stray: expected a probability from 0 to 1, got '1.5'"},
        {{"--root", "r", "--pace", "0"}, "--pace: expected a bit rate above 0, got '0'"},
        {{"--root", "r", "--reject-blocks", "1,,2"}, "--reject-blocks: expected block numbers from 1"},
        {{"--root", "r", "--seed", "-1"}, "--seed: expected a number, got '-1'"},
        {{"--root", "r", "--stale", "ab\\x4"}, "--stale: unknown escape in 'ab\\x4'"},
        {{"--root", "r", "--stale", "\\"}, "--stale: unknown escape in '\\'"},
        {{"--root", "r", "--stale="}, "option --stale needs a non-empty value"},
        {{"--root", "r", "--noise-bytes", "many"}, "--noise-bytes: expected a count, got 'many'"},
        {{"--root", "r", "--silent-after", "-3"}, "--silent-after: expected a count, got '-3'"},
        {{}, "--root DIR is required (or --demo)"},
    };
    for (const auto& c : cases) {
        // A fresh Options for each case keeps a root set by one case from satisfying the next.
        Options o;
        // rfind from position 0 can match only at the start, so 0 means the message begins with
        // the expected text; whatever follows is free. The second call runs only on failure, to
        // show the actual message.
        EXPECT_EQ(parseOptions(c.args, o).rfind(c.message, 0), 0u) << parseOptions(c.args, o);
    }
}

// The long options a text names: "--name", or "`--name" in the README's table.
std::set<std::string> namesIn(std::string text, const std::string& lead = "--") {
    // A man page writes each hyphen as "\\-".
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    std::set<std::string> names;
    // The search moves on by one character, not past the lead: in ---x the match at 0 is refused
    // because a hyphen follows it, and the match at 1 yields x.
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        const std::size_t from = at + lead.size();
        // The name runs over lowercase letters and hyphens only, so --port=/dev/ttyUSB0 yields
        // port. An option name with a digit in it would be cut short here.
        std::size_t end = from;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-')) ++end;
        while (end > from && text[end - 1] == '-') --end;
        if (end > from && text[from] != '-') names.insert(text.substr(from, end - from));
    }
    return names;
}

// A file that cannot be opened gives an empty string, so callers must check for that.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whole sets are compared, so a text fails both for an option it leaves out and for one the table
// lacks, including another program's long option mentioned in the man page.
TEST(Options, EveryPlaceThatListsOptionsListsTheTable) {
    std::set<std::string> table;
    for (const OptionRow& row : optionTable()) table.insert(row.name);
    const std::string man = readText(TIDELINK_SOURCE_DIR "/man/omnigo-sim.1");
    const std::string readme = readText(TIDELINK_SOURCE_DIR "/sim/README.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());
    EXPECT_EQ(namesIn(usageText()), table) << "the usage text";
    EXPECT_EQ(namesIn(man), table) << "man/omnigo-sim.1";
    // The backquote in the lead counts only names that open a code span, so a command that has its
    // options further in is passed over.
    EXPECT_EQ(namesIn(readme, "`--"), table) << "the options table of sim/README.md";
}

}  // namespace
}  // namespace tidelink::sim
