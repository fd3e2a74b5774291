// The option table: what the accepted forms set, and that the usage text and the man
// page name exactly the options of the table.
#include "session/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tidelink {
namespace {

TEST(Options, AcceptedFormsSetTheirFields) {
    const struct {
        std::vector<std::string> args;
        std::string port;
        bool portNamed;
        unsigned rate;
        std::optional<std::string> batch;
        std::optional<std::string> trace;
        std::optional<Option> action;
    } rows[] = {
        {{}, "COM1", false, 19200, {}, {}, {}},
        {{"/dev/ttyUSB0", "9600", "ignored"}, "/dev/ttyUSB0", true, 9600, {}, {}, {}},
        {{"COM2", " +4800bps"}, "COM2", true, 4800, {}, {}, {}},          // as "%u" reads it
        {{"COM2", "fast"}, "COM2", true, 19200, {}, {}, {}},              // no digits: the default
        {{"COM2", "4294967295"}, "COM2", true, 4294967295U, {}, {}, {}},  // the last 32-bit rate
        {{"--", "COM2", "-1"}, "COM2", true, 4294967295U, {}, {}, {}},    // a sign, as "%u" takes it
        {{"-bcmds", "--trace=t.txt", "COM3"}, "COM3", true, 19200, "cmds", "t.txt", {}},
        {{"COM3", "-b", "-", "--trace", "--x", "1200"}, "COM3", true, 1200, "-", "--x", {}},
        {{"--", "-x", "-b"}, "-x", true, 19200, {}, {}, {}},  // "-b" is the rate here, no digits
        {{"-b", "cmds", "-h", "--bogus"}, "COM1", false, 19200, "cmds", {}, Option::kHelp},
        {{"--version", "COM4"}, "COM1", false, 19200, {}, {}, Option::kVersion},
        {{"--list"}, "COM1", false, 19200, {}, {}, Option::kList},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const CommandLine line = parseCommandLine(row.args);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.port, row.port);
        EXPECT_EQ(line.portNamed, row.portNamed);
        EXPECT_EQ(line.rate, row.rate);
        EXPECT_EQ(line.batch, row.batch);
        EXPECT_EQ(line.trace, row.trace);
        EXPECT_EQ(line.action, row.action);
    }
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A man page writes each hyphen as "\-".
std::string unescapeHyphens(std::string text) {
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    return text;
}

// The long options a text names anywhere: "--name".
std::set<std::string> longNamesIn(const std::string& text) {
    std::set<std::string> names;
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
        std::size_t end = at + 2;
        while (end < text.size() && std::islower(static_cast<unsigned char>(text[end])) != 0) ++end;
        if (end > at + 2 && (at == 0 || text[at - 1] != '-')) names.insert(text.substr(at, end - at));
    }
    return names;
}

// The entries of the man page's OPTIONS section: each line after a ".TP", as the
// option names it holds and the name of its value ("" for none), in the table's form.
std::set<std::string> manEntries(const std::string& page) {
    std::set<std::string> entries;
    std::istringstream in(page.substr(0, page.find(".SH COMMANDS")).substr(page.find(".SH OPTIONS")));
    bool item = false;
    for (std::string text; std::getline(in, text);) {
        if (std::exchange(item, text == ".TP")) {
            std::istringstream words(text);
            std::string word, names, value;
            words >> word;  // the font macro
            while (words >> word) {
                std::erase(word, '"');
                std::erase(word, ',');
                if (word.starts_with('-'))
                    names += (names.empty() ? "" : " ") + word;
                else
                    for (char c : word) value += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            entries.insert(names + (value.empty() ? "" : " " + value));
        }
    }
    return entries;
}

TEST(Options, TheManPageAndTheUsageListTheTable) {
    std::set<std::string> rows, longNames;
    for (const OptionRow& row : optionTable()) {
        std::string entry(row.shortName);
        if (!row.longName.empty()) (entry += entry.empty() ? "" : " ") += row.longName;
        if (!row.value.empty()) (entry += ' ') += row.value;
        rows.insert(entry);
        if (!row.longName.empty()) longNames.insert(std::string(row.longName));
    }
    const std::string man = unescapeHyphens(readText(TIDELINK_SOURCE_DIR "/man/tidelink.1"));
    ASSERT_NE(man.find(".SH OPTIONS"), std::string::npos);
    EXPECT_EQ(manEntries(man), rows) << "the OPTIONS of man/tidelink.1";
    EXPECT_EQ(longNamesIn(man), longNames) << "the options named in man/tidelink.1";
    EXPECT_EQ(longNamesIn(usageText()), longNames) << "the usage text";
    EXPECT_EQ(longNamesIn(usageLines()), longNames) << "the usage lines";
    for (const OptionRow& row : optionTable()) {
        if (row.shortName.empty()) continue;
        EXPECT_NE(usageLines().find(std::string(row.shortName) + (row.value.empty() ? "" : " ")), std::string::npos)
            << row.shortName << " in the usage lines";
    }
}

}  // namespace
}  // namespace tidelink
