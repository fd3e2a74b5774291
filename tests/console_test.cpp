// The console at a terminal of its own, as a person types at it: bytes beyond ASCII
// in the prompt and in typed names, and Tab completion.
#include <filesystem>

#include "device_harness.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

// Bytes beyond ASCII at a terminal, in a UTF-8 locale and in C: a prompt of any bytes
// is shown as its bytes and the session goes on, and a typed name reaches the device
// byte for byte, whether or not it is valid in the locale's encoding.
struct EncodingRow {
    const char* name;
    const char* locale;
    std::string prompt;
    std::string typed;  // a name, as the keyboard sends it
};

class Encoding : public ::testing::TestWithParam<EncodingRow> {};

TEST_P(Encoding, PromptIsShownAndTypedNameGoesAsItsBytes) {
    const EncodingRow& row = GetParam();
    TerminalSession t(row.locale, row.prompt);
    t.run.type("del " + row.typed + "\r");
    ASSERT_TRUE(t.line.expect(delCommand(row.typed)));
    // The reply is the next prompt, as bytes again, and the session goes on.
    ASSERT_TRUE(t.line.send(row.prompt + "\\;"));
    ASSERT_TRUE(t.run.shows(row.prompt + "\\ "));
    t.run.type("ren " + row.typed + " x" + row.typed + "\r");
    ASSERT_TRUE(t.line.expect(renCommand(row.typed, "x" + row.typed)));
    ASSERT_TRUE(t.line.send("done;"));
    ASSERT_TRUE(t.run.shows("done "));
    ASSERT_TRUE(t.quit());
}

const std::string kUtf8 = "r\xc3\xa9sum\xc3\xa9.txt";     // résumé.txt
const std::string kLatin1 = "r\xe9sum\xe9.txt";           // résumé.txt
const std::string kMixed = "na\xc3\xafve\xff\x80\xe9.t";  // valid, then no character in UTF-8

INSTANTIATE_TEST_SUITE_P(
    Locales, Encoding,
    ::testing::Values(EncodingRow {"utf8_locale_utf8", "C.UTF-8", "B:\\caf\xc3\xa9>", kUtf8},
                      EncodingRow {"utf8_locale_latin1", "C.UTF-8", "B:\\caf\xe9>", kLatin1},
                      EncodingRow {"utf8_locale_mixed", "C.UTF-8", "B:\\\xc3\xa9\xe9\xff>", kMixed},
                      EncodingRow {"utf8_locale_control_bytes_in_the_prompt", "C.UTF-8", "\x01\x1b[1mB:\\\x7f\t>",
                                   kUtf8},
                      EncodingRow {"c_locale_utf8", "C", "B:\\caf\xc3\xa9>", kUtf8},
                      EncodingRow {"c_locale_latin1", "C", "B:\\caf\xe9>", kLatin1},
                      EncodingRow {"c_locale_mixed", "C", "B:\\\xc3\xa9\xe9\xff>", kMixed},
                      EncodingRow {"c_locale_control_bytes_in_the_prompt", "C", "\x01\x1b[1mB:\\\x7f\t>", kLatin1}),
    RowName());

// Tab at a terminal: local names complete after put and lcd only, a folder with "/"
// and no blank so that the next Tab goes into it, "~" as the home folder, and what is
// typed beyond ASCII stays. Each row ends in a put the device refuses, or in a command
// whose bytes show what was completed.
struct CompletionRow {
    const char* name;
    const char* locale;
    std::string typed;     // Tab is "\t"
    std::string sent;      // the upload request's name, or else the whole device command
    bool oneFile = false;  // the folder holds only.txt and nothing else
    std::string cwd = "";  // the folder of the session's folder it is in at the end
};

class Completion : public ::testing::TestWithParam<CompletionRow> {};

TEST_P(Completion, AddsToWhatIsTyped) {
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor (install libedit-dev): Tab is a plain byte";
#endif
    const CompletionRow& row = GetParam();
    ScratchDir home;
    writeFile(home / "h-notes.txt", "x");
    TerminalSession t(row.locale, kPrompt, {"HOME=" + home.path().string()});
    if (row.oneFile) {
        writeFile(t.dir / "only.txt", "x");
    } else {
        std::filesystem::create_directory(t.dir / "sub");
        writeFile(t.dir / "sub" / "inner.txt", "x");
        writeFile(t.dir / kUtf8, "x");
        writeFile(t.dir / "caf\xe9-menu.txt", "x");
    }
    t.run.type(row.typed + "\r");
    if (row.typed.starts_with("put ")) {
        ASSERT_TRUE(refusePut(t.line, row.sent));
        ASSERT_TRUE(t.line.expect(kEbon));
        ASSERT_TRUE(t.line.send("EB;"));
        ASSERT_TRUE(t.line.expect(kGetCwd));
    } else {
        ASSERT_TRUE(t.line.expect(row.sent));
    }
    ASSERT_TRUE(t.line.send(kCwd + ";"));
    ASSERT_TRUE(t.run.shows(kShownCwd));
    if (!row.cwd.empty()) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(t.run.pid()) + "/cwd"),
                  std::filesystem::canonical(t.dir / row.cwd));
    }
    ASSERT_TRUE(t.quit());
}

INSTANTIATE_TEST_SUITE_P(
    Names, Completion,
    ::testing::Values(CompletionRow {"into_a_folder", "C.UTF-8", "put su\t\t", "inner.txt"},
                      CompletionRow {"home_folder", "C.UTF-8", "put ~\th\t", "h-notes.txt"},
                      CompletionRow {"utf8_name_in_utf8_locale", "C.UTF-8", "put r\xc3\xa9\t", kUtf8},
                      CompletionRow {"latin1_name_in_utf8_locale", "C.UTF-8", "put caf\xe9\t", "caf\xe9-menu.txt"},
                      CompletionRow {"utf8_name_in_c_locale", "C", "put r\xc3\xa9\t", kUtf8},
                      CompletionRow {"latin1_name_in_c_locale", "C", "put caf\xe9\t", "caf\xe9-menu.txt"},
                      CompletionRow {"lcd_takes_folders_only", "C.UTF-8", "lcd \t", kGetCwd, false, "sub"},
                      CompletionRow {"nothing_after_cd", "C.UTF-8", "cd ca\tx", cdCommand("cax")},
                      CompletionRow {"nothing_after_cd_in_a_folder_of_one", "C.UTF-8", "cd \tx", cdCommand("x"), true},
                      CompletionRow {"nothing_after_del_in_a_folder_of_one", "C.UTF-8", "del \tx", delCommand("x"),
                                     true},
                      CompletionRow {"put_in_a_folder_of_one", "C", "put \t", "only.txt", true},
                      CompletionRow {"nothing_after_del", "C", "del r\xc3\xa9\t", delCommand("r\xc3\xa9")},
                      CompletionRow {"command_word", "C", "dri\t", kDrives}),
    RowName());

}  // namespace
}  // namespace e2e
