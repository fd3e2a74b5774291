// The console at a terminal of its own, as a person types at it: bytes beyond ASCII
// in the prompt and in typed names, and Tab completion.
#include <filesystem>

#include "device_harness.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

// Bytes beyond ASCII at a terminal, in a UTF-8 locale, in C and in Latin-1: a prompt of
// any bytes is shown as its bytes, also when it is drawn again, and the session goes
// on, and a typed name reaches the device byte for byte, whether or not it is valid in
// the locale's encoding.
struct EncodingRow {
    const char* name;
    const char* locale;
    std::string prompt;
    std::string typed;  // a name, as the keyboard sends it
};

class Encoding : public ::testing::TestWithParam<EncodingRow> {};

// A prompt as a terminal is shown it: each control byte but a tab, line end, carriage
// return and backspace as \xnn (the rows hold no C1 control).
std::string shownAtATerminal(std::string_view prompt) {
    std::string out;
    for (const char c : prompt) {
        const auto b = static_cast<unsigned char>(c);
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += (b < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\b') || b == 0x7f ? std::string(hex)
                                                                                           : std::string(1, c);
    }
    return out;
}

TEST_P(Encoding, PromptIsShownAndTypedNameGoesAsItsBytes) {
    const EncodingRow& row = GetParam();
    if (!localeEnvironment(row.locale)) GTEST_SKIP() << "no " << row.locale << " locale, nor localedef to make it";
    const std::string shown = shownAtATerminal(row.prompt);
    TerminalSession t(row.locale, row.prompt, {}, shown);
#ifdef TIDELINK_LINE_EDITING
    // Ctrl-L draws the prompt again, as its bytes, whatever the editor could draw itself.
    t.run.type("\x0c");
    ASSERT_TRUE(t.run.shows(shown + " ", 2));
#endif
    t.run.type("del " + row.typed + "\r");
    ASSERT_TRUE(t.line.expect(delCommand(row.typed)));
    // The reply is the next prompt, as bytes again, and the session goes on.
    ASSERT_TRUE(t.line.send(row.prompt + "\\;"));
    ASSERT_TRUE(t.run.shows(shown + "\\ "));
    t.run.type("ren " + row.typed + " x" + row.typed + "\r");
    ASSERT_TRUE(t.line.expect(renCommand(row.typed, "x" + row.typed)));
    ASSERT_TRUE(t.line.send("done;"));
    ASSERT_TRUE(t.run.shows("done "));
    ASSERT_TRUE(t.quit());
}

const std::string kUtf8 = "r\xc3\xa9sum\xc3\xa9.txt";     // résumé.txt
const std::string kLatin1 = "r\xe9sum\xe9.txt";           // résumé.txt
const std::string kMixed = "na\xc3\xafve\xff\x80\xe9.t";  // valid, then no character in UTF-8

// Every byte from `first` to `last`, or every character as UTF-8: names decoded in the
// wrong code page hold C1 characters, which a line editor takes for Meta keys.
std::string bytesFrom(unsigned first, unsigned last) {
    std::string out;
    for (unsigned b = first; b <= last; ++b) out += static_cast<char>(b);
    return out;
}
std::string utf8From(unsigned first, unsigned last) {
    std::string out;
    for (unsigned c = first; c <= last; ++c)
        out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    return out;
}
const std::string kC1Utf8 = "Xab-cd" + utf8From(0x80, 0x9F) + "Y";
const std::string kHighBytes = "Xab-cd" + bytesFrom(0x80, 0xFF) + "Y";

INSTANTIATE_TEST_SUITE_P(
    Locales, Encoding,
    ::testing::Values(
        EncodingRow {"utf8_locale_utf8", "C.UTF-8", "B:\\caf\xc3\xa9>", kUtf8},
        EncodingRow {"utf8_locale_latin1", "C.UTF-8", "B:\\caf\xe9>", kLatin1},
        EncodingRow {"utf8_locale_mixed", "C.UTF-8", "B:\\\xc3\xa9\xe9\xff>", kMixed},
        EncodingRow {"utf8_locale_control_bytes_in_the_prompt", "C.UTF-8", "\x01\x1b[1mB:\\\x7f\t>", kUtf8},
        EncodingRow {"c_locale_utf8", "C", "B:\\caf\xc3\xa9>", kUtf8},
        EncodingRow {"c_locale_latin1", "C", "B:\\caf\xe9>", kLatin1},
        EncodingRow {"c_locale_mixed", "C", "B:\\\xc3\xa9\xe9\xff>", kMixed},
        EncodingRow {"c_locale_control_bytes_in_the_prompt", "C", "\x01\x1b[1mB:\\\x7f\t>", kLatin1},
        EncodingRow {"utf8_locale_c1_characters", "C.UTF-8", "B:\\caf\xc3\xa9>", kC1Utf8},
        EncodingRow {"c_locale_bytes_above_ascii", "C", "B:\\caf\xe9>", kHighBytes},
        EncodingRow {"latin1_locale_latin1", kLatin1Locale, "B:\\caf\xe9>", kLatin1},
        EncodingRow {"latin1_locale_utf8", kLatin1Locale, "B:\\caf\xc3\xa9>", kUtf8},
        EncodingRow {"latin1_locale_c1_and_letters", kLatin1Locale, "B:\\caf\xe9>", kHighBytes},
        EncodingRow {"latin1_locale_control_bytes_in_the_prompt", kLatin1Locale, "\x01\x1b[1mB:\\\x7f\t>", kLatin1}),
    RowName());

// A character whose bytes come in two reads is one character of the line, as if it came
// at once: Backspace after it takes the whole of it in UTF-8, a byte in C.
struct SplitRow {
    const char* name;
    const char* locale;
    std::string sent;  // the name del sends
};

class SplitCharacter : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitCharacter, IsOneCharacterOfTheLine) {
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor (install libedit-dev): Backspace is a plain byte";
#endif
    const SplitRow& row = GetParam();
    TerminalSession t(row.locale, kPrompt);
    t.run.type("del caf\xc3");
    t.run.type(
        "\xa9\x7f"
        "e\r");
    ASSERT_TRUE(t.line.expect(delCommand(row.sent)));
    ASSERT_TRUE(t.line.send(kCwd + ";"));
    ASSERT_TRUE(t.run.shows(kShownCwd));
    ASSERT_TRUE(t.quit());
}

INSTANTIATE_TEST_SUITE_P(Locales, SplitCharacter,
                         ::testing::Values(SplitRow {"utf8_locale_takes_the_whole_character", "C.UTF-8", "cafe"},
                                           SplitRow {"c_locale_takes_a_byte", "C",
                                                     "caf\xc3"
                                                     "e"}),
                         RowName());

// Tab at a terminal: local names complete after put and lcd only, a folder with "/"
// and no blank so that the next Tab goes into it, "~" as the home folder, and what is
// typed beyond ASCII stays. Each row ends in a put the device refuses, or in a command
// whose bytes show what was completed.
struct CompletionRow {
    const char* name;
    const char* locale;
    std::string typed;     // Tab is "\t"
    std::string sent;      // the upload request's name, or else the whole device command; "" for none
    bool oneFile = false;  // the folder holds only.txt and a hidden file, nothing else
    std::string cwd = "";  // the folder of the session's folder it is in at the end
};

class Completion : public ::testing::TestWithParam<CompletionRow> {};

TEST_P(Completion, AddsToWhatIsTyped) {
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor (install libedit-dev): Tab is a plain byte";
#endif
    const CompletionRow& row = GetParam();
    if (!localeEnvironment(row.locale)) GTEST_SKIP() << "no " << row.locale << " locale, nor localedef to make it";
    ScratchDir home;
    writeFile(home / "h-notes.txt", "x");
    TerminalSession t(row.locale, kPrompt, {"HOME=" + home.path().string()});
    if (row.oneFile) {
        writeFile(t.dir / "only.txt", "x");
        writeFile(t.dir / ".only-hidden", "x");  // offered only for a "." typed
    } else {
        std::filesystem::create_directory(t.dir / "sub");
        writeFile(t.dir / "sub" / "inner.txt", "x");
        writeFile(t.dir / kUtf8, "x");
        writeFile(t.dir / "caf\xe9-menu.txt", "x");
        // As patterns, a[1].txt names a1.txt; the names of one character apart differ
        // in the second byte of that character in UTF-8.
        // x\y.txt read back unescaped would name xy.txt; in "qa1" and "q\xc5\xa1" "2"
        // the second characters differ though their code points share the low byte.
        for (const char* name : {"a[1].txt", "a1.txt", "g*?[\\].txt", "x\\y.txt", "qa1",
                                 "q\xc5\xa1"
                                 "2",
                                 "menu-caf\xc3\xa9"
                                 "1",
                                 "menu-caf\xc3\xa8"
                                 "2"})
            writeFile(t.dir / name, "x");
    }
    t.run.type(row.typed + "\r");
    if (row.typed.starts_with("put ")) {
        ASSERT_TRUE(refusePut(t.line, row.sent));
        ASSERT_TRUE(t.line.expect(kEbon));
        ASSERT_TRUE(t.line.send("EB;"));
        ASSERT_TRUE(t.line.expect(kGetCwd));
    } else if (!row.sent.empty()) {
        ASSERT_TRUE(t.line.expect(row.sent));
    }
    if (row.sent.empty()) {
        ASSERT_TRUE(t.run.shows(kShownPrompt, 2));  // a local command: the last prompt again, nothing asked
    } else {
        ASSERT_TRUE(t.line.send(kCwd + ";"));
        ASSERT_TRUE(t.run.shows(kShownCwd));
    }
    if (!row.cwd.empty()) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(t.run.pid()) + "/cwd"),
                  std::filesystem::canonical(t.dir / row.cwd));
    }
    ASSERT_TRUE(t.quit());
}

INSTANTIATE_TEST_SUITE_P(
    Names, Completion,
    ::testing::Values(
        CompletionRow {"into_a_folder", "C.UTF-8", "put su\t\t", "inner.txt"},
        CompletionRow {"home_folder", "C.UTF-8", "put ~\th\t", "h-notes.txt"},
        CompletionRow {"utf8_name_in_utf8_locale", "C.UTF-8", "put r\xc3\xa9\t", kUtf8},
        CompletionRow {"latin1_name_in_utf8_locale", "C.UTF-8", "put caf\xe9\t", "caf\xe9-menu.txt"},
        CompletionRow {"utf8_name_in_c_locale", "C", "put r\xc3\xa9\t", kUtf8},
        CompletionRow {"latin1_name_in_c_locale", "C", "put caf\xe9\t", "caf\xe9-menu.txt"},
        CompletionRow {"lcd_takes_folders_only", "C.UTF-8", "lcd \t", "", false, "sub"},
        CompletionRow {"nothing_after_cd", "C.UTF-8", "cd ca\tx", cdCommand("cax")},
        CompletionRow {"nothing_after_cd_in_a_folder_of_one", "C.UTF-8", "cd \tx", cdCommand("x"), true},
        CompletionRow {"nothing_after_del_in_a_folder_of_one", "C.UTF-8", "del \tx", delCommand("x"), true},
        CompletionRow {"put_in_a_folder_of_one", "C", "put \t", "only.txt", true},
        CompletionRow {"nothing_after_del", "C", "del r\xc3\xa9\t", delCommand("r\xc3\xa9")},
        CompletionRow {"command_word", "C", "dri\t", kDrives},
        CompletionRow {"hidden_name_for_a_dot", "C", "put .\t", ".only-hidden", true},
        CompletionRow {"pattern_characters_escaped", "C.UTF-8", "put a[\t", "a[1].txt"},
        CompletionRow {"every_pattern_character_escaped", "C", "put g\t", "g*?[\\].txt"},
        CompletionRow {"backslash_escaped", "C.UTF-8", "put x\t", "x\\y.txt"},
        CompletionRow {"common_start_by_characters_not_their_low_byte", "C.UTF-8",
                       "put q\t\xc5\xa1"
                       "2",
                       "q\xc5\xa1"
                       "2"},
        CompletionRow {"latin1_name_in_latin1_locale", kLatin1Locale, "put caf\xe9\t", "caf\xe9-menu.txt"},
        CompletionRow {"common_start_ends_on_a_character_in_utf8", "C.UTF-8", "put me\t\xc3\xa9\t",
                       "menu-caf\xc3\xa9"
                       "1"},
        CompletionRow {"common_start_ends_on_a_byte_in_c", "C", "put me\t\xa9\t",
                       "menu-caf\xc3\xa9"
                       "1"},
        CompletionRow {"common_start_ends_on_a_byte_in_latin1", kLatin1Locale, "put me\t\xa9\t",
                       "menu-caf\xc3\xa9"
                       "1"}),
    RowName());

// When Tab has nothing to add, it lists the names to choose from: sorted, once however
// often Tab is pressed until another key comes, and each byte that is no printable character as \xNN, so that a
// name cannot reach the terminal as a control.
TEST(Completion, ListsTheNamesSortedOnceAndEscaped) {
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor (install libedit-dev): Tab is a plain byte";
#endif
    TerminalSession t("C.UTF-8", kPrompt);
    for (const char* name : {"n-b2", "n-\xc3\xa9t\xc3\xa9", "n-a\x1bz", "n-b1", "n-c\xe9", "n-\xc2\x9b"})
        writeFile(t.dir / name, "x");
    t.run.type("put n-\t\t\t");
    const std::string list = "\nn-a\\x1bz  n-b1  n-b2  n-c\\xe9  n-\\xc2\\x9b  n-\xc3\xa9t\xc3\xa9  \r";
    ASSERT_TRUE(t.run.shows(list));
    t.run.type("x\x7f\t");  // another key between: a listing again
    t.run.type("b1\r");
    ASSERT_TRUE(refusePut(t.line, "n-b1"));
    ASSERT_TRUE(t.line.expect(kEbon));
    ASSERT_TRUE(t.line.send("EB;"));
    ASSERT_TRUE(t.line.expect(kGetCwd));
    ASSERT_TRUE(t.line.send(kCwd + ";"));
    ASSERT_TRUE(t.run.shows(kShownCwd));
    const std::string& screen = t.run.screen();
    std::size_t listings = 0;
    for (std::size_t at = screen.find(list); at != std::string::npos; at = screen.find(list, at + 1)) ++listings;
    EXPECT_EQ(listings, 2u) << describe(screen);
    EXPECT_EQ(screen.find("\x1b"
                          "z"),
              std::string::npos)
        << "a name's ESC reached the terminal";
    ASSERT_TRUE(t.quit());
}

}  // namespace
}  // namespace e2e
