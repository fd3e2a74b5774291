// The console's commands over a scripted device: what each line sends and shows,
// the commands that work on the host, put's local patterns, and the prompt each
// reply becomes.
#include <pwd.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "device_harness.h"

namespace e2e {
namespace {

const std::string kHelp =
    "\tls/dir              ... List current directory\n"
    "\tcd <dir>            ... Change directory to <dir>\n"
    "\tfree                ... Show free space on current drive\n"
    "\tdrives              ... List available drives\n"
    "\tdel <file>          ... Delete <file> from Omnigo\n"
    "\tren <from> <to>     ... Rename file\n"
    "\tcopy <from> <to>    ... Copy file\n"
    "\tmkdir <name>        ... Make directory <name> on Omnigo\n"
    "\trmdir <name>        ... Remove directory <name> from Omnigo\n"
    "\tget <file>          ... Get <file> from Omnigo\n"
    "\tput <file> [<rmt>]  ... Put <file> onto Omnigo (<rmt> = remote name)\n"
    "\tquit/<CTRL-D>       ... Disconnect\n"
    "\tlcd [<dir>|-]       ... Change local directory to <dir>, home, or back (-)\n"
    "\tlpwd                ... Print local working directory\n"
    "\tlls [<ls-args>]     ... List local directory\n"
    "\t!<command>          ... Run <command> in a local shell; ! alone starts one\n";

// One console line, then the end of input: what goes on the line, what the
// console shows of its own, and whether the prompt is refreshed with CD!.
struct CommandRow {
    const char* name;
    std::string typed;
    std::string sent;   // the device command, empty if none
    std::string local;  // printed by the program itself
    bool refresh;       // ESC "CD!" follows
};

CommandRow sends(const char* name, std::string typed, std::string sent) {
    return {name, std::move(typed), std::move(sent), "", false};
}
CommandRow local(const char* name, std::string typed, std::string shown) {
    return {name, std::move(typed), "", std::move(shown), true};
}
CommandRow unrecognised(const char* name, std::string typed) {
    return local(name, std::move(typed), "Unrecognized command.\n");
}
CommandRow usage(const char* name, std::string typed, const std::string& text) {
    return local(name, std::move(typed), "Usage: " + text + "\n");
}

class Command : public ::testing::TestWithParam<CommandRow> {};

TEST_P(Command, SendsItsBytesAndShowsTheReply) {
    const CommandRow& row = GetParam();
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type(row.typed + (std::string_view(row.name).ends_with("without_line_end") ? "" : "\n"));
    t.endInput();
    std::string expected = kShownPrompt + row.local;
    if (!row.sent.empty()) {
        ASSERT_TRUE(t.exchange(row.sent, "done"));
        expected += "done ";
    }
    if (row.refresh) {
        ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
        expected += kShownCwd;
    }
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), expected + kBye);
    EXPECT_EQ(t.program().err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Command,
    ::testing::Values(
        sends("ls", "ls", kList), sends("dir", "dir", kList), sends("LS", "LS", kList), sends("Ls", "Ls", kList),
        sends("DiR", "DiR", kList), sends("leading_blanks_skipped", "   ls", kList),
        sends("trailing_blanks", "ls   ", kList), sends("final_line_without_line_end", "ls", kList),
        // A CR before the LF is part of the line end, as a script saved with CR LF has
        // it; any other CR is a byte of the line.
        sends("crlf", "ls\r", kList), sends("crlf_after_an_argument", "cd x\r", cdCommand("x")),
        sends("crlf_only_one_cr_taken", "cd x\r\r", cdCommand("x\r")),
        sends("crlf_after_utf8_latin1_and_control_bytes", "cd caf\xc3\xa9\xe9\x01\r", cdCommand("caf\xc3\xa9\xe9\x01")),
        sends("cr_inside_a_name_kept", "cd a\rb", cdCommand("a\rb")),
        sends("cr_kept_at_the_end_without_line_end", "cd x\r", cdCommand("x\r")), local("crlf_empty_line", "\r", ""),
        sends("cd", "cd x", cdCommand("x")), sends("CD_upper", "CD x", cdCommand("x")),
        sends("cd_backslash", "cd \\", cdCommand("\\")),
        sends("cd_argument_case_kept", "cd Docs\\MiXed", cdCommand("Docs\\MiXed")),
        sends("cd_semicolon_unchanged", "cd a;b", cdCommand("a;b")),
        sends("cd_high_bytes_unchanged", "cd \xe9\x80\x7f", cdCommand("\xe9\x80\x7f")),
        sends("cd_long_line", "cd " + std::string(5000, 'a'), cdCommand(std::string(5000, 'a'))),
        sends("free", "free", kFreeSpace), sends("drives", "DRIVES", kDrives),
        sends("del", "del f.txt", delCommand("f.txt")), sends("ren", "ren a b", renCommand("a", "b")),
        sends("copy", "copy A.TXT b.txt", copyCommand("A.TXT", "b.txt")),
        sends("mkdir", "mkdir New", mkdirCommand("New")), sends("rmdir", "Rmdir Old", rmdirCommand("Old")),
        local("empty_line", "", ""), local("only_blanks", "    ", ""), local("help_question_mark", "?", kHelp),
        local("help", "help", kHelp), local("HELP", "HELP", kHelp), unrecognised("LIST", "LIST"),
        unrecognised("L", "L"), unrecognised("EXIT", "EXIT"), unrecognised("Q", "Q"),
        unrecognised("hash_is_a_command_word_outside_batch_mode", "# ls"), unrecognised("tab_is_no_separator", "cd\tx"),
        unrecognised("trailing_tab_is_part_of_the_word", "ls\t"), usage("cd_without_dir", "cd", "cd <dir>"),
        usage("cd_trailing_blanks_only", "cd   ", "cd <dir>"), usage("del_without_file", "del", "del <file>"),
        usage("mkdir_without_name", "mkdir", "mkdir <name>"), usage("rmdir_without_name", "RMDIR", "rmdir <name>"),
        usage("ren_without_names", "ren", "ren <from> <to>"), usage("ren_with_one_name", "ren a", "ren <from> <to>"),
        usage("copy_without_names", "copy", "copy <from> <to>"),
        usage("copy_with_one_name", "copy a", "copy <from> <to>"), usage("get_without_file", "get", "get <file>"),
        usage("put_without_file", "put", "put <file> [<rmt>]")),
    RowName());

// The device reads a name up to its "!" and takes ESC as the start of a command, so an
// argument holding either would make it act on another name: nothing is sent for such
// a line, whichever argument holds the byte.
// get and put send their names closed by a zero byte, so only ESC is refused there; a
// "!" goes as it is (the transfer tests send one).
std::vector<CommandRow> unsendableArguments() {
    const struct {
        const char* word;
        std::size_t arguments;
        bool bangEndsTheName;
    } rows[] = {{"cd", 1, true},    {"del", 1, true},   {"ren", 2, true},  {"copy", 2, true},
                {"mkdir", 1, true}, {"rmdir", 1, true}, {"get", 1, false}, {"put", 2, false}};
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } bytes[] = {
        {"bang", "FOO!.TXT", "The Omnigo cannot take \"!\" in a name: it ends the name.\n"},
        {"bang_alone", "!", "The Omnigo cannot take \"!\" in a name: it ends the name.\n"},
        {"esc", "A\033RFX", "The Omnigo cannot take ESC (0x1B) in a name: it starts a new command.\n"},
    };
    static std::deque<std::string> names;  // the rows point into it; a deque never moves them
    std::vector<CommandRow> out;
    for (const auto& row : rows) {
        for (const auto& byte : bytes) {
            if (byte.text.find('!') != std::string::npos && !row.bangEndsTheName) continue;
            for (std::size_t at = 0; at < row.arguments; ++at) {
                std::string typed = row.word;
                for (std::size_t i = 0; i < row.arguments; ++i) typed += i == at ? " " + byte.text : " ok";
                names.push_back(std::string(row.word) + "_" + byte.name + "_in_argument_" + std::to_string(at + 1));
                out.push_back(local(names.back().c_str(), typed, byte.shown));
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Unsendable, Command, ::testing::ValuesIn(unsendableArguments()), RowName());

// Marks such as "{dir}" in a row's text, and what each stands for in the running test.
using Marks = std::vector<std::pair<std::string, std::string>>;

std::string filledIn(std::string text, const Marks& marks) {
    for (const auto& [mark, value] : marks)
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

// The commands that work on the host, in a folder holding a.txt and sub/, with a home
// folder holding docs/ and a shell of its own. Each line shows what it shows, then the
// device's last prompt again: nothing goes to the device, which a local command cannot
// move. In what is shown, {dir} stands for
// the folder the session starts in and {home} for the home folder.
struct LocalRow {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // typed, then shown
    std::string err = "";
};

class LocalCommand : public ::testing::TestWithParam<LocalRow> {};

TEST_P(LocalCommand, WorksOnTheHostAndShowsTheLastPromptAgain) {
    const LocalRow& row = GetParam();
    ScratchDir home;
    std::filesystem::create_directory(home / "docs");
    writeFile(home / "shell", "#!/bin/sh\necho \"a shell for $(pwd)\"\n");
    std::filesystem::permissions(home / "shell", std::filesystem::perms::owner_all);
    Tidelink t({.environment = {"HOME=" + home.path().string(), "SHELL=" + (home / "shell").string()}});
    writeFile(t.dir / "a.txt", "x");
    std::filesystem::create_directory(t.dir / "sub");
    const Marks marks = {{"{dir}", std::filesystem::canonical(t.dir.path()).string()},
                         {"{home}", std::filesystem::canonical(home.path()).string()}};
    auto fill = [&](const std::string& text) { return filledIn(text, marks); };
    ASSERT_TRUE(t.startUp());
    std::string expected = kShownPrompt;
    for (const auto& [typed, shown] : row.lines) {
        t.type(typed + "\n");
        expected += fill(shown) + kShownPrompt;
    }
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), expected + kBye);
    EXPECT_EQ(t.program().err(), fill(row.err));
}

const std::string kInDir = "Local directory: {dir}\n";
const std::string kDeep = std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');

INSTANTIATE_TEST_SUITE_P(
    Rows, LocalCommand,
    ::testing::Values(
        LocalRow {"lpwd", {{"lpwd", kInDir}}}, LocalRow {"LPWD_upper", {{"LPWD", kInDir}}},
        // A line that begins with "-" goes on past its own failure, from a pipe as well.
        LocalRow {"dash_prefix_from_a_pipe", {{"-lpwd", kInDir}}},
        // getcwd's first buffer is 256 bytes; the path takes more.
        LocalRow {
            "lpwd_past_256_bytes",
            {{"!mkdir -p " + kDeep, ""}, {"lcd " + kDeep, ""}, {"lpwd", "Local directory: {dir}/" + kDeep + "\n"}}},
        LocalRow {"lcd_into_a_folder", {{"lcd sub", ""}, {"lpwd", "Local directory: {dir}/sub\n"}}},
        LocalRow {"lcd_up_again", {{"lcd sub", ""}, {"lcd ..", ""}, {"lpwd", kInDir}}},
        LocalRow {"lcd_home", {{"lcd ~", ""}, {"lpwd", "Local directory: {home}\n"}}},
        LocalRow {"lcd_into_home", {{"lcd ~/docs", ""}, {"lpwd", "Local directory: {home}/docs\n"}}},
        LocalRow {"lcd_to_a_missing_folder_stays",
                  {{"lcd nowhere", "Could not change the local directory to 'nowhere'.\n"}, {"lpwd", kInDir}},
                  "nowhere: No such file or directory\n"},
        LocalRow {"lcd_to_a_file",
                  {{"lcd a.txt", "Could not change the local directory to 'a.txt'.\n"}},
                  "a.txt: Not a directory\n"},
        LocalRow {"lcd_without_folder_goes_home", {{"lcd", ""}, {"lpwd", "Local directory: {home}\n"}}},
        LocalRow {"lcd_back_and_forth",
                  {{"lcd sub", ""},
                   {"lcd -", kInDir},
                   {"lcd -", "Local directory: {dir}/sub\n"},
                   {"lpwd", "Local directory: {dir}/sub\n"}}},
        LocalRow {
            "lcd_back_after_a_failed_lcd",
            {{"lcd ~", ""}, {"lcd nowhere", "Could not change the local directory to 'nowhere'.\n"}, {"lcd -", kInDir}},
            "nowhere: No such file or directory\n"},
        LocalRow {"lcd_back_before_any_lcd",
                  {{"lcd -", "Could not change the local directory to '-'.\n"}, {"lpwd", kInDir}},
                  "-: no earlier local directory in this session\n"},
        LocalRow {"lls", {{"lls", "a.txt\nsub\n"}}},
        LocalRow {"lls_with_arguments", {{"lls -d sub a.txt", "a.txt\nsub\n"}}},
        LocalRow {"lls_after_lcd", {{"lcd sub", ""}, {"lls", ""}}},
        LocalRow {"shell_command_as_typed", {{"!echo Hi  there", "Hi there\n"}}},
        LocalRow {"shell_command_after_a_blank", {{"! printf '%s|' MiXed ' two'", "MiXed| two|"}}},
        LocalRow {"shell_in_the_local_folder", {{"lcd sub", ""}, {"!pwd", "{dir}/sub\n"}}},
        // From a pipe the shell would read the commands after it (at a terminal it
        // starts: tests/batch_test.cpp).
        LocalRow {"lone_bang_from_a_pipe_needs_a_terminal",
                  {{"!", "A shell needs a terminal: the commands come from standard input.\n"}}},
        LocalRow {"shell_bytes_beyond_ascii",
                  {{"!printf '%s\\n' caf\xc3\xa9 caf\xe9 \x01", "caf\xc3\xa9\ncaf\xe9\n\x01\n"}}}),
    RowName());

// The prompt a local command shows again is the device's last answer to ESC "CD!" (at
// first the start-up's): a listing between does not replace it, a cd or rmdir may have
// moved the device, so the next local command asks, and a put the device refused
// refreshes it as any transfer does.
TEST(LocalCommand, AsksTheDeviceAgainOnlyWhenItMayHaveMoved) {
    Tidelink t;
    writeFile(t.dir / "x.txt", "x");
    ASSERT_TRUE(t.startUp());
    const std::string inDir = "Local directory: " + std::filesystem::canonical(t.dir.path()).string() + "\n";
    t.type("ls\nlpwd\ncd sub\nlpwd\nlpwd\nrmdir old\nlpwd\nput x.txt\nlpwd\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(testkit::kList, "a.txt\r\nB:\\GEOWORKS\\DOCUMENT>"));
    ASSERT_TRUE(t.exchange(testkit::cdCommand("sub"), "B:\\SUB>"));
    ASSERT_TRUE(t.exchange(kGetCwd, "B:\\SUB\xe9>"));
    ASSERT_TRUE(t.exchange(testkit::rmdirCommand("old"), "gone"));
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(refusePut(t.line, "x.txt"));
    ASSERT_TRUE(t.exchange(kEbon, "EB"));
    ASSERT_TRUE(t.exchange(kGetCwd, "B:\\AFTER>"));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + "a.txt\r\nB:\\GEOWORKS\\DOCUMENT> " + inDir + kShownPrompt + "B:\\SUB> " +
                               inDir + "B:\\SUB\xe9> " + inDir + "B:\\SUB\xe9> gone " + inDir + kShownCwd +
                               "Could not put file.\nB:\\AFTER> " + inDir + "B:\\AFTER> " + kBye);
}

// put takes a local pattern: each file that matches goes in turn under its own name, a
// remote name goes with a single match only, and a pattern that matches nothing is a
// name like any other. The device refuses each request, so only the requests and what
// is said about them count here.
struct PutPatternRow {
    const char* name;
    std::string typed;
    std::vector<std::string> requested;  // the remote names, in order
    std::string shown;
};

class PutPattern : public ::testing::TestWithParam<PutPatternRow> {};

TEST_P(PutPattern, SendsEachMatchInOrder) {
    const PutPatternRow& row = GetParam();
    ScratchDir home;
    writeFile(home / "h.txt", "x");
    Tidelink t({.environment = {"HOME=" + home.path().string()}});
    for (const char* name :
         {"b.txt", "a.txt", "c.dat", "e\033RFc.dat.esc", "f.esc", "k[a].dat", "ka.dat", "k\\.dat", "sp ace.sp"})
        writeFile(t.dir / name, "x");
    std::filesystem::create_directory(t.dir / "sub");
    writeFile(t.dir / "sub" / "s.txt", "x");
    ASSERT_TRUE(t.startUp());
    // {me} is the user's name, whose home folder the password file names.
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    const Marks marks = {{"{home}", home.path().string()}, {"{me}", me->pw_name}, {"{my_home}", me->pw_dir}};
    auto fill = [&](const std::string& text) { return filledIn(text, marks); };
    t.type("put " + fill(row.typed) + "\n");
    t.endInput();
    for (const std::string& remote : row.requested) {
        ASSERT_TRUE(refusePut(t.line, remote)) << remote;
        ASSERT_TRUE(t.exchange(kEbon, "EB"));
    }
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + fill(row.shown) + kShownCwd + kBye);
}

const std::string kRefused = "Could not put file.\n";
// One of several matches, refused: the line names it.
std::string refused(const std::string& name) { return "Could not put file '" + name + "'.\n"; }

INSTANTIATE_TEST_SUITE_P(
    Rows, PutPattern,
    ::testing::Values(
        PutPatternRow {"each_match_in_order", "*.txt", {"a.txt", "b.txt"}, refused("a.txt") + refused("b.txt")},
        PutPatternRow {
            "question_mark_and_brackets", "[ab].tx?", {"a.txt", "b.txt"}, refused("a.txt") + refused("b.txt")},
        PutPatternRow {"one_match_under_a_remote_name", "a* A.TXT", {"A.TXT"}, kRefused},
        PutPatternRow {"in_a_folder_under_the_last_part", "sub/*.txt", {"s.txt"}, kRefused},
        PutPatternRow {
            "remote_name_for_two_matches", "*.txt R.TXT", {}, "A remote name is for one file; '*.txt' matches 2.\n"},
        PutPatternRow {"no_match_is_a_plain_name", "*.none", {}, "Could not open '*.none'.\n"},
        PutPatternRow {"match_with_esc_is_left_out",
                       "*.esc",
                       {"f.esc"},
                       "'e\\x1bRFc.dat.esc' is not sent. The Omnigo cannot take ESC (0x1B) in a name: it starts a "
                       "new command.\n" +
                           refused("f.esc")},
        PutPatternRow {"home_folder", "~/h.txt", {"h.txt"}, kRefused},
        PutPatternRow {"pattern_in_the_home_folder", "~/*.txt", {"h.txt"}, kRefused},
        PutPatternRow {"a_users_home_folder", "~{me}/no-such.txt", {}, "Could not open '{my_home}/no-such.txt'.\n"},
        PutPatternRow {"no_such_user", "~no-such-user-x/a.txt", {}, "Could not open '~no-such-user-x/a.txt'.\n"},
        PutPatternRow {"tilde_inside_a_name", "a~/x", {}, "Could not open 'a~/x'.\n"},
        PutPatternRow {"brackets_make_a_pattern", "k[a].dat", {"ka.dat"}, kRefused},
        PutPatternRow {"backslash_takes_a_bracket_as_itself", "k\\[a\\].dat", {"k[a].dat"}, kRefused},
        PutPatternRow {"backslash_takes_a_backslash_as_itself", "k\\\\.dat", {"k\\.dat"}, kRefused},
        PutPatternRow {
            "escaped_name_that_matches_nothing_is_that_name", "k\\*.none", {}, "Could not open 'k*.none'.\n"},
        // A "\\" keeps the blank after it in the local name; the remote name cannot hold one.
        PutPatternRow {"backslash_keeps_a_blank", "sp\\ ace.sp name.txt", {"name.txt"}, kRefused},
        PutPatternRow {"backslash_keeps_a_blank_in_a_pattern", "sp\\ a* name.txt", {"name.txt"}, kRefused},
        PutPatternRow {"blank_kept_but_no_remote_name",
                       "sp\\ ace.sp",
                       {},
                       "'sp ace.sp' is not sent: its name holds a blank, and no command could name it on the Omnigo. "
                       "Put it alone, with a pattern that matches only it and a name without a blank.\n"}),
    RowName());

// Replies are shown as the device sent them, through "%s", up to a NUL.
TEST(Prompt, ShowsEachReplyAsSentUpToANul) {
    std::string everyByte;  // all values but NUL, which ends the prompt, and ";"
    for (int b = 1; b < 256; ++b) {
        if (b != ';') everyByte += static_cast<char>(b);
    }
    const struct {
        std::string reply;
        std::string shown;
    } rows[] = {
        {"50% %s %n %d%%", "50% %s %n %d%% "},  // no format directives
        {"cut\0hidden"s, "cut"},                // NUL ends the prompt
        {"", " "},                              // ";" alone
        {"a long reply to be overwritten", "a long reply to be overwritten "},
        {"x", "x "},  // nothing of the longer one left
        {"a\r\nb\nc\x1a\x04\x03\x11\x13\x7f\xff", "a\r\nb\nc\x1a\x04\x03\x11\x13\x7f\xff "},
        {everyByte, everyByte + " "},
    };
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    std::string expected = kShownPrompt;
    for (const auto& row : rows) {
        t.type("\n");
        ASSERT_TRUE(t.exchange(kGetCwd, row.reply)) << describe(row.reply);
        expected += row.shown;
    }
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), expected + kBye);
}

// What the program prints of its own is on the console before it asks for the
// current directory, so it shows while the device takes its time to answer.
TEST(Prompt, OwnOutputShowsBeforeTheDeviceAnswers) {
    const struct {
        std::string typed;
        std::string shown;
    } rows[] = {
        {"?", kHelp},
        {"nonsense", "Unrecognized command.\n"},
        {"del", "Usage: del <file>\n"},
    };
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    std::string expected = kShownPrompt;
    for (const auto& row : rows) {
        t.type(row.typed + "\n");
        ASSERT_TRUE(t.line.expect(kGetCwd));
        expected += row.shown;
        ASSERT_TRUE(t.program().waitForOutput(expected)) << row.typed << ": " << describe(t.program().out());
        ASSERT_TRUE(t.line.send(kCwd + ";"));
        expected += kShownCwd;
    }
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), expected + kBye);
}

TEST(Prompt, BytesAfterTheSemicolonAreTheNextReply) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("ls\n\n");
    t.endInput();
    ASSERT_TRUE(t.line.expect(kList));
    ASSERT_TRUE(t.line.send("a.txt  b.txt;B:\\GEO"));
    ASSERT_TRUE(t.line.expect(kGetCwd));
    ASSERT_TRUE(t.line.send("WORKS>;"));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + "a.txt  b.txt B:\\GEOWORKS> " + kBye);
}

TEST(Prompt, OverlongReplyIsReadToItsEndAndCutToTheBuffer) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("ls\nfree\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(kList, std::string(70'000, 'r')));
    ASSERT_TRUE(t.exchange(kFreeSpace, "1234 bytes free"));
    ASSERT_TRUE(t.shutDown());
    const std::string console = t.console();
    ASSERT_TRUE(console.starts_with(kShownPrompt));
    const std::string tail = "1234 bytes free " + kBye;
    ASSERT_TRUE(console.ends_with(tail)) << describe(console.substr(console.size() - 100));
    std::string shown = console.substr(kShownPrompt.size(), console.size() - kShownPrompt.size() - tail.size());
    if (shown.ends_with(' ')) shown.pop_back();
    EXPECT_GE(shown.size(), 60'000u);
    EXPECT_LT(shown.size(), 65'536u);
    EXPECT_EQ(shown.find_first_not_of('r'), std::string::npos);
    // What is not shown is said, once: the listing's 70,000 bytes less the 65,534 shown.
    EXPECT_EQ(t.program().err(),
              "The Omnigo's answer below is longer than tidelink can show: its last 4466 bytes are not shown.\n");
}

}  // namespace
}  // namespace e2e
