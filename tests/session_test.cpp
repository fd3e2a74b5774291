// The console session over a scripted device: start-up, the command rows,
// prompts, shut-down, the line's settings and rates, and the ways the line
// can fail to open or die.
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>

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
    "\tlcd <dir>           ... Change local directory to <dir>\n"
    "\tlpwd                ... Print local working directory\n"
    "\tlls [<ls-args>]     ... List local directory\n"
    "\t!<command>          ... Run <command> in a local shell; ! alone starts one\n";

TEST(Session, StartUpThenEndOfInputAtTheFirstPrompt) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    // The prompt is on the console while the program waits for input.
    ASSERT_TRUE(t.program().waitForOutput(kShownPrompt)) << describe(t.program().out());
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + kBye);
    EXPECT_EQ(t.program().err(), "");
}

TEST(Session, HoldsThePortExclusivelyWhileItRuns) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    EXPECT_NE(flock(t.line.heldSlave(), LOCK_EX | LOCK_NB), 0) << "a second program could take the same port";
    t.endInput();
    ASSERT_TRUE(t.shutDown());
}

// How a session ends: QUIT in its spellings (input stays open, so only QUIT
// itself can end the run) and the end of input. Either way nothing is sent
// between the last reply and the disconnect command.
struct Ending {
    const char* name;
    std::string typed;
    bool closeInput;
};

class SessionEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(SessionEnd, DisconnectsWithExactlyEx) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type(GetParam().typed);
    if (GetParam().closeInput) t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + kBye);
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionEnd,
                         ::testing::Values(Ending {"quit", "quit\n", false},
                                           Ending {"QUIT_then_more_lines", "QUIT\nls\n", false},
                                           Ending {"Quit_with_extra_tokens", "Quit now please\n", false},
                                           Ending {"quit_after_blanks", "   quit\n", false},
                                           Ending {"quit_without_line_end", "quit", true},
                                           Ending {"end_of_input", "", true}),
                         RowName());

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
        sends("DiR", "DiR", kList), sends("ls_extra_tokens_ignored", "ls -l  *.txt", kList),
        sends("leading_blanks_skipped", "   ls", kList), sends("trailing_blanks", "ls   ", kList),
        sends("final_line_without_line_end", "ls", kList),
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
        sends("cd_second_word_ignored", "cd  two   words", cdCommand("two")),
        sends("cd_semicolon_unchanged", "cd a;b", cdCommand("a;b")),
        sends("cd_high_bytes_unchanged", "cd \xe9\x80\x7f", cdCommand("\xe9\x80\x7f")),
        sends("cd_long_line", "cd " + std::string(5000, 'a'), cdCommand(std::string(5000, 'a'))),
        sends("free", "free", kFreeSpace), sends("drives", "DRIVES", kDrives),
        sends("del", "del f.txt", delCommand("f.txt")), sends("ren", "ren a b", renCommand("a", "b")),
        sends("ren_third_name_ignored", "ren a b c", renCommand("a", "b")),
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
// refreshed prompt; nothing else goes to the device. In what is shown, {dir} stands for
// the folder the session starts in and {home} for the home folder.
struct LocalRow {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // typed, then shown
    std::string err = "";
};

class LocalCommand : public ::testing::TestWithParam<LocalRow> {};

TEST_P(LocalCommand, WorksOnTheHostAndRefreshesThePrompt) {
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
        ASSERT_TRUE(t.exchange(kGetCwd, kCwd)) << typed;
        expected += fill(shown) + kShownCwd;
    }
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), expected + kBye);
    EXPECT_EQ(t.program().err(), fill(row.err));
}

const std::string kInDir = "Local directory: {dir}\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, LocalCommand,
    ::testing::Values(LocalRow {"lpwd", {{"lpwd", kInDir}}}, LocalRow {"LPWD_upper", {{"LPWD", kInDir}}},
                      LocalRow {"lcd_into_a_folder", {{"lcd sub", ""}, {"lpwd", "Local directory: {dir}/sub\n"}}},
                      LocalRow {"lcd_up_again", {{"lcd sub", ""}, {"lcd ..", ""}, {"lpwd", kInDir}}},
                      LocalRow {"lcd_home", {{"lcd ~", ""}, {"lpwd", "Local directory: {home}\n"}}},
                      LocalRow {"lcd_into_home", {{"lcd ~/docs", ""}, {"lpwd", "Local directory: {home}/docs\n"}}},
                      LocalRow {
                          "lcd_to_a_missing_folder_stays",
                          {{"lcd nowhere", "Could not change the local directory to 'nowhere'.\n"}, {"lpwd", kInDir}},
                          "nowhere: No such file or directory\n"},
                      LocalRow {"lcd_to_a_file",
                                {{"lcd a.txt", "Could not change the local directory to 'a.txt'.\n"}},
                                "a.txt: Not a directory\n"},
                      LocalRow {"lcd_without_folder", {{"lcd", "Usage: lcd <dir>\n"}}},
                      LocalRow {"lls", {{"lls", "a.txt\nsub\n"}}},
                      LocalRow {"lls_with_arguments", {{"lls -d sub a.txt", "a.txt\nsub\n"}}},
                      LocalRow {"lls_after_lcd", {{"lcd sub", ""}, {"lls", ""}}},
                      LocalRow {"shell_command_as_typed", {{"!echo Hi  there", "Hi there\n"}}},
                      LocalRow {"shell_command_after_a_blank", {{"! printf '%s|' MiXed ' two'", "MiXed| two|"}}},
                      LocalRow {"shell_in_the_local_folder", {{"lcd sub", ""}, {"!pwd", "{dir}/sub\n"}}},
                      LocalRow {"lone_bang_starts_the_users_shell", {{"!", "a shell for {dir}\n"}}},
                      LocalRow {"shell_bytes_beyond_ascii",
                                {{"!printf '%s\\n' caf\xc3\xa9 caf\xe9 \x01", "caf\xc3\xa9\ncaf\xe9\n\x01\n"}}}),
    RowName());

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
    for (const char* name : {"b.txt", "a.txt", "c.dat", "e\033RFc.dat.esc", "f.esc"}) writeFile(t.dir / name, "x");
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
        ASSERT_TRUE(t.line.expect(uploadRequest(remote))) << remote;
        ASSERT_TRUE(t.line.send("\x00"s));
        ASSERT_TRUE(t.exchange(kEbon, "EB"));
    }
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + fill(row.shown) + kShownCwd + kBye);
}

const std::string kRefused = "Could not put file.\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, PutPattern,
    ::testing::Values(
        PutPatternRow {"each_match_in_order", "*.txt", {"a.txt", "b.txt"}, kRefused + kRefused},
        PutPatternRow {"question_mark_and_brackets", "[ab].tx?", {"a.txt", "b.txt"}, kRefused + kRefused},
        PutPatternRow {"one_match_under_a_remote_name", "a* A.TXT", {"A.TXT"}, kRefused},
        PutPatternRow {"in_a_folder_under_the_last_part", "sub/*.txt", {"s.txt"}, kRefused},
        PutPatternRow {
            "remote_name_for_two_matches", "*.txt R.TXT", {}, "A remote name is for one file; '*.txt' matches 2.\n"},
        PutPatternRow {"no_match_is_a_plain_name", "*.none", {}, "Could not open '*.none'.\n"},
        PutPatternRow {"match_with_esc_is_left_out",
                       "*.esc",
                       {"f.esc"},
                       "The Omnigo cannot take ESC (0x1B) in a name: it starts a new command.\n" + kRefused},
        PutPatternRow {"home_folder", "~/h.txt", {"h.txt"}, kRefused},
        PutPatternRow {"pattern_in_the_home_folder", "~/*.txt", {"h.txt"}, kRefused},
        PutPatternRow {"a_users_home_folder", "~{me}/no-such.txt", {}, "Could not open '{my_home}/no-such.txt'.\n"},
        PutPatternRow {"no_such_user", "~no-such-user-x/a.txt", {}, "Could not open '~no-such-user-x/a.txt'.\n"},
        PutPatternRow {"tilde_inside_a_name", "a~/x", {}, "Could not open 'a~/x'.\n"}),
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
}

TEST(Line, IsRawTransparent8N1WithoutFlowControl) {
    Tidelink t;  // the line starts out cooked, echoing and with flow control
    ASSERT_TRUE(t.line.expect(kEbon));
    const termios s = t.line.attributes();
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(s.c_cflag & PARENB);
    EXPECT_FALSE(s.c_cflag & CSTOPB);
    EXPECT_FALSE(s.c_cflag & CRTSCTS) << "hardware flow control";
    EXPECT_TRUE(s.c_cflag & CLOCAL) << "modem-control lines not ignored";
    EXPECT_TRUE(s.c_cflag & CREAD) << "receiver off";
    EXPECT_FALSE(s.c_iflag & (IXON | IXOFF)) << "software flow control";
    EXPECT_FALSE(s.c_iflag & (ICRNL | INLCR | IGNCR)) << "CR/LF mapping";
    EXPECT_FALSE(s.c_iflag & (ISTRIP | PARMRK)) << "input bytes changed";
    EXPECT_FALSE(s.c_oflag & OPOST) << "output processing";
    EXPECT_FALSE(s.c_lflag & (ECHO | ECHONL)) << "echo";
    EXPECT_FALSE(s.c_lflag & ICANON) << "canonical input";
    EXPECT_FALSE(s.c_lflag & (ISIG | IEXTEN)) << "signal or extended characters";
    EXPECT_EQ(s.c_cc[VMIN], 1) << "reads must block until one byte is there";
    EXPECT_EQ(s.c_cc[VTIME], 0);
    EXPECT_EQ(t.line.outputSpeed(), 19200u);
    EXPECT_EQ(t.line.inputSpeed(), 19200u);
    ASSERT_TRUE(t.line.send("ok;"));
    ASSERT_TRUE(t.exchange(kStartDir, kPrompt));
    t.endInput();
    ASSERT_TRUE(t.shutDown());
}

// The second argument, read as "%u"; the line really runs at that rate. A rate
// with a termios code of its own is set with that code, so the line reads back as
// the code (what stty and every other tool look at); any other rate goes as a
// number, under the code the kernel calls BOTHER (CBAUDEX here).
struct RateRow {
    const char* name;
    std::vector<std::string> args;
    std::string shown;
    unsigned speed;
    tcflag_t code;
};

class Rate : public ::testing::TestWithParam<RateRow> {};

TEST_P(Rate, IsPrintedAndSetInFull) {
    const RateRow& row = GetParam();
    Tidelink::Options options;
    options.args = row.args;
    options.shownRate = row.shown;
    Tidelink t(options);
    ASSERT_TRUE(t.startUp());
    EXPECT_EQ(t.line.outputSpeed(), row.speed);
    EXPECT_EQ(t.line.inputSpeed(), row.speed);
    const termios s = t.line.attributes();
    EXPECT_EQ(s.c_cflag & CBAUD, row.code) << std::oct << "c_cflag 0" << s.c_cflag;
    EXPECT_EQ(s.c_cflag & CIBAUD, 0u) << "the input rate must follow the output rate";
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + kBye);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Rate,
    ::testing::Values(RateRow {"plain", {"9600"}, "9600", 9600, B9600},
                      RateRow {"trailing_letters_ignored", {"9600abc"}, "9600", 9600, B9600},
                      RateRow {"letters_keep_the_default", {"abc"}, "19200", 19200, B19200},
                      RateRow {"leading_blank_skipped", {" 4800"}, "4800", 4800, B4800},
                      RateRow {"third_and_later_arguments_ignored", {"2400", "x", "y"}, "2400", 2400, B2400},
                      RateRow {"lowest_code", {"50"}, "50", 50, B50}, RateRow {"r134", {"134"}, "134", 134, B134},
                      RateRow {"r38400", {"38400"}, "38400", 38400, B38400},
                      RateRow {"r57600", {"57600"}, "57600", 57600, B57600},
                      RateRow {"above_16_bits", {"115200"}, "115200", 115200, B115200},
                      RateRow {"r500000", {"500000"}, "500000", 500000, B500000},
                      RateRow {"r921600", {"921600"}, "921600", 921600, B921600},
                      RateRow {"r1000000", {"1000000"}, "1000000", 1000000, B1000000},
                      RateRow {"highest_code", {"4000000"}, "4000000", 4000000, B4000000},
                      RateRow {"non_standard_rate", {"250000"}, "250000", 250000, CBAUDEX},
                      RateRow {"between_two_codes", {"9601"}, "9601", 9601, CBAUDEX},
                      RateRow {"above_the_highest_code", {"5000000"}, "5000000", 5000000, CBAUDEX}),
    RowName());

// Every refusal to open: the banner and the opening line, then the message on
// stderr, exit status 1, and not one byte to anything.
struct OpenFailureResult {
    int status;
    std::string out;
    std::string err;
};

OpenFailureResult runRefused(const std::string& port, std::vector<std::string> args, const std::string& shownRate,
                             const ScratchDir& dir) {
    Program::Options run {.argv = {TIDELINK_BIN, port}, .cwd = dir.path()};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    Program p(run);
    p.closeInput();
    OpenFailureResult r {p.wait().status, p.out(), p.err()};
    std::string rest;
    EXPECT_TRUE(splitBanner(r.out, port, shownRate, &rest));
    EXPECT_EQ(rest, "") << "nothing may follow the opening line on stdout";
    return r;
}

void expectRefusal(const OpenFailureResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Couldn't open port!\n")) << describe(r.err);
    // Then the reason, and possibly what to do about it, in whole lines.
    const auto extra = std::string_view(r.err).substr(std::min(r.err.size(), std::size_t {20}));
    EXPECT_TRUE(!extra.empty() && extra.front() != '\n') << describe(r.err);
    EXPECT_TRUE(r.err.ends_with("\n")) << describe(r.err);
}

// Names that are no port it can open. Nothing is made or written in their place: the
// scratch folder holds afterwards what it held before.
struct NoPort {
    const char* name;
    std::function<std::string(const ScratchDir&)> port;  // made in the scratch folder
    std::vector<std::string> args;
    std::string shownRate;
    std::string reason;  // the line on stderr after the port's name and ": "
    bool listsPorts;     // then the ports that do exist are named, or that none were found
};

std::map<std::string, std::string> contents(const ScratchDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.entries()) files[name] = readFile(dir / name);
    return files;
}

class OpenRefusal : public ::testing::TestWithParam<NoPort> {};

TEST_P(OpenRefusal, ChangesNothingOnDisk) {
    const NoPort& row = GetParam();
    ScratchDir dir;
    const std::string port = row.port(dir);
    const auto before = contents(dir);
    const OpenFailureResult r = runRefused(port, row.args, row.shownRate, dir);
    expectRefusal(r);
    // The whole of stderr: the message and its reason line, and only the port list,
    // which differs from machine to machine, as a heading.
    const std::string said = "Couldn't open port!\n" + port + ": " + row.reason + "\n";
    if (!row.listsPorts) {
        EXPECT_EQ(r.err, said);
    } else {
        EXPECT_TRUE(r.err.starts_with(said)) << describe(r.err);
        const std::string list = r.err.substr(std::min(said.size(), r.err.size()));
        EXPECT_TRUE(list.starts_with("Serial ports on this machine:\n") ||
                    list == "No serial ports were found on this machine.\n")
            << describe(r.err);
    }
    EXPECT_EQ(contents(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Names, OpenRefusal,
                         ::testing::Values(NoPort {"missing_path",
                                                   [](const ScratchDir& dir) { return (dir / "ttyNone").string(); },
                                                   {},
                                                   "19200",
                                                   "No such file or directory",
                                                   true},
                                           NoPort {"regular_file",
                                                   [](const ScratchDir& dir) {
                                                       writeFile(dir / "notes.txt", "keep me\n");
                                                       return (dir / "notes.txt").string();
                                                   },
                                                   {"9600"},
                                                   "9600",
                                                   "not a serial port",
                                                   false},
                                           NoPort {"device_that_is_no_terminal",
                                                   [](const ScratchDir&) { return "/dev/null"s; },
                                                   {},
                                                   "19200",
                                                   "not a serial port",
                                                   false},
                                           NoPort {"directory",
                                                   [](const ScratchDir& dir) { return dir.path().string(); },
                                                   {},
                                                   "19200",
                                                   "Is a directory",
                                                   false}),
                         RowName());

TEST(OpenFailure, PortHeldByAnotherProgramIsLeftAlone) {
    ScratchDir dir;
    PseudoTerminal line;
    line.poison();
    ASSERT_EQ(flock(line.heldSlave(), LOCK_EX | LOCK_NB), 0);
    const termios before = line.attributes();
    const OpenFailureResult r = runRefused(line.slavePath(), {}, "19200", dir);
    expectRefusal(r);
    EXPECT_NE(r.err.find(line.slavePath() + ": in use by another program\n"), std::string::npos) << describe(r.err);
    EXPECT_EQ(line.drain(), "");
    const termios after = line.attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the other program's line settings were changed";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// A rate the line cannot run at is refused rather than run at another rate.
// (A pty takes any other rate, so 0, which means "hang up", is the one case.)
TEST(OpenFailure, RateThatCannotBeSet) {
    ScratchDir dir;
    PseudoTerminal line;
    expectRefusal(runRefused(line.slavePath(), {"0"}, "0", dir));
    EXPECT_EQ(line.drain(), "");
}

// The answering options print on stdout and end with status 0 before any port is
// touched, wherever they stand.
TEST(Options, AnswerWithoutOpeningAPort) {
    const struct {
        std::vector<std::string> args;
        const char* starts;  // what stdout begins with ("" : see below)
    } rows[] = {
        {{"-h", "ttyNone"}, "Usage: tidelink [-b FILE] [PORT [RATE]]\n"},
        {{"--help", "ttyNone"}, "Usage: tidelink [-b FILE] [PORT [RATE]]\n"},
        {{"--version", "ttyNone"}, "tidelink "},
        {{"--list", "ttyNone"}, ""},
        {{"ttyNone", "9600", "--version"}, "tidelink "},
        {{"-b", "no-such-file", "--help"}, "Usage: "},  // the batch file is not opened
        {{"--help", "--no-such-option"}, "Usage: "},    // nothing after it is looked at
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        ScratchDir dir;
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        EXPECT_EQ(p.wait(), 0);
        const std::string out = p.out();
        EXPECT_TRUE(out.starts_with(row.starts)) << describe(out);
        EXPECT_EQ(out.find("Opening"), std::string::npos) << describe(out);
        EXPECT_EQ(p.err(), "");
        if (row.args.front() == "--list") {
            EXPECT_TRUE(out.starts_with("  /dev/") || out == "No serial ports were found on this machine.\n")
                << describe(out);
        }
        if (row.args.front() == "--help") {
            EXPECT_NE(out.find("tidelink /dev/ttyUSB0"), std::string::npos) << "examples lead the text";
            EXPECT_NE(out.find("  -b FILE "), std::string::npos) << "every option is listed";
        }
    }
}

// An argument that begins with "-" and is no option is refused wherever it stands,
// before anything is printed or opened: a mistyped option must not open a port of its
// name. The refusal points to --help, as the emulator's does. A batch file that cannot
// be read is refused as early, with status 1. (A port is named in every row that
// could reach the line, so that no fault can make one open the default, COM1.)
TEST(Options, RefusedBeforeAnythingIsPrintedOrOpened) {
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status = 2;
    } rows[] = {
        {{"--verbose"}, "tidelink: unknown option '--verbose' (see --help)\n"},
        {{"-l"}, "tidelink: unknown option '-l' (see --help)\n"},
        {{"--lis"}, "tidelink: unknown option '--lis' (see --help)\n"},
        {{"--lists"}, "tidelink: unknown option '--lists' (see --help)\n"},
        {{"--help=x"}, "tidelink: unknown option '--help=x' (see --help)\n"},
        {{"-hx"}, "tidelink: unknown option '-hx' (see --help)\n"},
        {{"-"}, "tidelink: unknown option '-' (see --help)\n"},
        {{"-x", "9600"}, "tidelink: unknown option '-x' (see --help)\n"},
        {{"ttyNone", "-9600"}, "tidelink: unknown option '-9600' (see --help)\n"},
        {{"ttyNone", "9600", "-v"}, "tidelink: unknown option '-v' (see --help)\n"},
        {{"-v", "--help"}, "tidelink: unknown option '-v' (see --help)\n"},
        {{"ttyNone", "-b"}, "tidelink: option -b needs a FILE (see --help)\n"},
        {{"ttyNone", "--trace"}, "tidelink: option --trace needs a FILE (see --help)\n"},
        {{"ttyNone", "--trace="}, "tidelink: option --trace needs a FILE (see --help)\n"},
        {{"-b", "", "ttyNone"}, "tidelink: option -b needs a FILE (see --help)\n"},
        {{"-b", "none.txt", "ttyNone"},
         "tidelink: cannot read the batch file 'none.txt': No such file or directory\n",
         1},
        {{"-b.", "ttyNone"}, "tidelink: cannot read the batch file '.': Is a directory\n", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        ScratchDir dir;
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        EXPECT_EQ(p.wait(), row.status);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), row.err);
        EXPECT_EQ(dir.entries(), std::vector<std::string> {});
    }
}

// A port whose name begins with "-" is reached through a path, or after "--"; and
// -b FILE may come before the port.
TEST(Options, PortNamesThatLookLikeOptions) {
    ScratchDir dir;
    writeFile(dir / "cmds", "ls\n");
    const struct {
        std::vector<std::string> args;
        std::string port;
    } rows[] = {
        {{"./-x"}, "./-x"},
        {{"--", "-x"}, "-x"},
        {{"--", "-x", "-9600"}, "-x"},  // the rate's sign, read as "%u" reads it
        {{"-b", "cmds", "./-x"}, "./-x"},
        {{"-bcmds", "--", "-x"}, "-x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        const OpenFailureResult r {p.wait().status, p.out(), p.err()};
        std::string rest;
        const std::string rate = row.args.back() == "-9600" ? std::to_string(static_cast<unsigned>(-9600)) : "19200";
        EXPECT_TRUE(splitBanner(r.out, row.port, rate, &rest));
        EXPECT_EQ(rest, "");
        expectRefusal(r);  // "-x" does not exist in the scratch folder
        EXPECT_NE(r.err.find(row.port + ": No such file or directory\n"), std::string::npos) << describe(r.err);
    }
}

// A console stream that is closed at start (`<&-`, `>&-`, `2>&-`) must not become the
// line: the handheld's bytes would be read as commands, or the prompt and the reasons
// for failures written where the handheld expects a command. The session runs as
// usual, with the closed stream on /dev/null; a put of a missing file prints on all
// three.
TEST(Session, ClosedConsoleStreamIsNeverTheLine) {
    const struct {
        const char* name;
        int closed;
    } rows[] = {{"stdin", 0}, {"stdout", 1}, {"stderr", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Tidelink::Options options;
        options.closedStream = row.closed;
        Tidelink t(options);
        ASSERT_TRUE(t.startUp());
        std::string shown = kShownPrompt;
        if (row.closed != 0) {
            t.type("put missing.txt\n");
            ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
            shown += "Could not open 'missing.txt'.\n" + kShownCwd;
        }
        t.endInput();
        ASSERT_TRUE(t.shutDown());
        if (row.closed == 1) {
            EXPECT_EQ(t.program().out(), "");
        } else {
            EXPECT_EQ(t.console(), shown + kBye);
        }
        EXPECT_EQ(t.program().err(), row.closed == 0   ? ""
                                     : row.closed == 1 ? "'missing.txt': No such file or directory\n"
                                                       : "");
        EXPECT_EQ(t.dir.entries(), std::vector<std::string> {});
    }
}

// Standard output that cannot be written: a full disk, or a reader that closed the
// pipe after the banner (as `tidelink PORT | head -5` does). That is said once on
// stderr, the session goes on (the download is stored, the disconnect sent), and the
// exit status is 1, not a death by SIGPIPE.
TEST(Session, UnwritableStdoutIsToldOnceAndEndsWithStatus1) {
    const struct {
        const char* name;
        bool closedPipe;  // else /dev/full
        const char* reason;
    } rows[] = {{"full_disk", false, "No space left on device"}, {"pipe_closed_after_the_banner", true, "Broken pipe"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir fifoDir;
        const std::string fifo = (fifoDir / "out").string();
        int reader = -1;
        if (row.closedPipe) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0) << std::strerror(errno);
        }
        Tidelink::Options options;
        options.stdoutPath = row.closedPipe ? fifo : "/dev/full";
        Tidelink t(options);
        if (row.closedPipe) {
            std::string banner;
            for (const auto until = Clock::now() + kDeadline; !banner.ends_with(" bps...\n\n");) {
                ASSERT_LT(Clock::now(), until) << "no banner on the pipe: " << describe(banner);
                pollfd p {reader, POLLIN, 0};
                poll(&p, 1, 20);
                char chunk[512];
                const ssize_t got = read(reader, chunk, sizeof chunk);
                if (got > 0) banner.append(chunk, static_cast<std::size_t>(got));
            }
            close(reader);
        }
        ASSERT_TRUE(t.startUp());
        t.type("get NOTES.TXT\n");
        t.endInput();
        ASSERT_TRUE(t.line.expect(downloadRequest("NOTES.TXT")));
        ASSERT_TRUE(t.line.send("\x00\xff\x17NOTES.TXT\0"s));
        ASSERT_TRUE(t.line.expect("\xff"));
        ASSERT_TRUE(t.line.send(le32(3) + block("abc")));
        ASSERT_TRUE(t.line.expect("\xff"));
        ASSERT_TRUE(t.line.send(le16(0)));
        ASSERT_TRUE(t.line.expect("\x00"s));
        ASSERT_TRUE(t.line.send("\x00"s));
        ASSERT_TRUE(t.exchange(kEbon, "EB"));
        ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
        ASSERT_TRUE(t.line.expect(kDisconnect));
        ASSERT_TRUE(t.line.send("bye"));
        // Not Program::wait(): on a failure it would read the FIFO to show stdout.
        const Exit end = t.program().Program::wait();
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(end.status, 1) << "128 + the signal, for a death by a signal";
        EXPECT_EQ(t.line.drain(), "");
        EXPECT_EQ(readFile(t.dir / "NOTES.TXT"), "abc");
        EXPECT_EQ(t.program().err(), "tidelink: could not write to standard output ("s + row.reason +
                                         "); what it shows is incomplete, and the exit status will be 1.\n");
    }
}

// Batch mode: the commands from a file or standard input, each shown after the
// prompt, comments skipped; the run stops at the first get or put that fails, and
// ends with status 1 after the disconnect (a fatal error ends it as ever, at once).
struct BatchRow {
    const char* name;
    std::string commands;
    bool fromFile;                                                // -b FILE, else -b - and the commands on stdin
    std::function<::testing::AssertionResult(Tidelink&)> device;  // up to the end of the commands
    std::string shown;                                            // stdout after the first prompt
    int status;
    unsigned stopsAt;      // the line named on stderr, 0 for none
    std::string err = "";  // on stderr before the stop, for a run that disconnects
    bool disconnects = true;
};

// The device answers a transfer request with a refusal.
::testing::AssertionResult refuses(Tidelink& t, const std::string& request, const std::string& refusal) {
    if (auto r = t.line.expect(request); !r) return r;
    if (auto r = t.line.send(refusal); !r) return r;
    return transferEnds(t);
}

// The device's side of a get that brings one empty file, and of a put of an empty file.
::testing::AssertionResult emptyGet(Tidelink& t, const std::string& name) {
    if (auto r = t.line.expect(downloadRequest(name)); !r) return r;
    if (auto r = t.line.send("\x00\xff\x17"s + name + '\0'); !r) return r;
    if (auto r = t.line.expect("\xff"); !r) return r;
    if (auto r = t.line.send(le32(0) + le16(0)); !r) return r;
    if (auto r = t.line.expect("\x00"s); !r) return r;
    if (auto r = t.line.send("\x00"s); !r) return r;
    return transferEnds(t);
}
::testing::AssertionResult emptyPut(Tidelink& t, const std::string& name) {
    if (auto r = t.line.expect(uploadRequest(name)); !r) return r;
    if (auto r = t.line.send("\xff"); !r) return r;
    if (auto r = t.line.expect(le32(0) + le16(0)); !r) return r;
    if (auto r = t.line.send("\x00"s); !r) return r;
    return transferEnds(t);
}

class Batch : public ::testing::TestWithParam<BatchRow> {};

TEST_P(Batch, EchoesSkipsCommentsAndStopsAtAFailedTransfer) {
    const BatchRow& row = GetParam();
    ScratchDir files;
    writeFile(files / "cmds", row.commands);
    Tidelink::Options options;
    options.args = {"-b", row.fromFile ? (files / "cmds").string() : "-"};
    Tidelink t(options);
    writeFile(t.dir / "e.txt", "");
    ASSERT_TRUE(t.startUp());
    if (!row.fromFile) t.type(row.commands);
    t.endInput();
    ASSERT_TRUE(row.device(t));
    if (row.disconnects) {
        ASSERT_TRUE(t.line.expect(kDisconnect));
        ASSERT_TRUE(t.line.send("bye"));
    }
    EXPECT_EQ(t.wait(), row.status);
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(t.console(), kShownPrompt + row.shown + (row.disconnects ? kBye : ""));
    const std::string err = t.program().err();
    if (row.disconnects) {
        const std::string stop =
            "tidelink: the batch run stops at line " + std::to_string(row.stopsAt) + ": the transfer failed.\n";
        EXPECT_EQ(err, row.err + (row.stopsAt == 0 ? "" : stop));
    } else {
        EXPECT_EQ(err.find("batch run stops"), std::string::npos) << describe(err);
    }
}

std::vector<BatchRow> batchRuns() {
    return {
        // Transfers that work do not stop the run; names go byte for byte, whatever
        // their encoding; "#" lines, indented ones too, are skipped without a word.
        BatchRow {"echo_comments_and_transfers_that_work",
                  "# fetch the lot\nls\n   # indented\n\nget E.TXT\nput e.txt\ncd caf\xc3\xa9\ncd \xe9t\xe9\x01\n#\n",
                  true,
                  [](Tidelink& t) {
                      if (auto r = t.exchange(kList, "a.txt"); !r) return r;
                      if (auto r = t.exchange(kGetCwd, kCwd); !r) return r;
                      if (auto r = emptyGet(t, "E.TXT"); !r) return r;
                      if (auto r = emptyPut(t, "e.txt"); !r) return r;
                      if (auto r = t.exchange(cdCommand("caf\xc3\xa9"), "C1>"); !r) return r;
                      return t.exchange(cdCommand("\xe9t\xe9\x01"), "C2>");
                  },
                  "ls\na.txt \n" + kShownCwd + "get E.TXT\nGetting file 'E.TXT' (0 bytes)\n\n" + kShownCwd +
                      "put e.txt\nPutting file 'e.txt' (0 bytes) as 'e.txt'\n" + kShownCwd +
                      "cd caf\xc3\xa9\nC1> cd \xe9t\xe9\x01\n",
                  0, 0},
        BatchRow {"crlf_commands_from_stdin_until_quit", "ls\r\n# a comment\r\nquit\r\nls\r\n", false,
                  [](Tidelink& t) { return t.exchange(kList, "a.txt"); }, "ls\na.txt quit\n", 0, 0},
        BatchRow {"get_the_device_refuses", "ls\nget NONE\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.exchange(kList, "a.txt"); !r) return r;
                      return refuses(t, downloadRequest("NONE"), "\x00\x00"s);
                  },
                  "ls\na.txt get NONE\nCould not get file.\n", 1, 2},
        BatchRow {"put_of_a_file_that_cannot_be_opened", "# first\nput missing.txt\nls\n", true,
                  [](Tidelink& t) { return t.exchange(kGetCwd, kCwd); },
                  "put missing.txt\nCould not open 'missing.txt'.\n", 1, 2,
                  "'missing.txt': No such file or directory\n"},
        BatchRow {"put_the_device_refuses", "put e.txt\nls\n", false,
                  [](Tidelink& t) { return refuses(t, uploadRequest("e.txt"), "\x00"s); },
                  "put e.txt\nCould not put file.\n", 1, 1},
        BatchRow {"fatal_error_ends_it_at_once", "get X\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.line.expect(downloadRequest("X")); !r) return r;
                      if (auto r = t.line.send("\x00\xff\x17.profile\0"s); !r) return r;
                      if (auto r = t.line.expect("\xff"); !r) return r;
                      return t.line.send(le32(1));
                  },
                  "get X\nGetting file '.profile' (1 bytes)\n", 1, 0, "", false}};
}

INSTANTIATE_TEST_SUITE_P(Runs, Batch, ::testing::ValuesIn(batchRuns()), RowName());

// Nothing depends on the answer to EX: a device that stays silent does not
// keep the program from ending.
TEST(Shutdown, SilentDeviceDoesNotHoldItUp) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("quit\n");
    ASSERT_TRUE(t.line.expect(kDisconnect));
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(t.console(), kShownPrompt + kBye);
}

// tidelink with its console on a terminal of its own, as a person runs it, so that
// the line editor (when built in) has the terminal while the prompt waits. The
// terminal starts out cooked, as a shell leaves it. Standard error goes to a pipe.
class OnATerminal {
public:
    // With `hangUpIgnored`, the program starts with SIGHUP ignored, as under nohup;
    // `environment` is set on top of the test's own.
    OnATerminal(const PseudoTerminal& line, const ScratchDir& dir, bool hangUpIgnored = false,
                std::vector<std::string> environment = {})
        : before(cooked(console)),
          program_({.argv = {TIDELINK_BIN, line.slavePath()},
                    .cwd = dir.path(),
                    .environment = std::move(environment),
                    .ignoredSignals = hangUpIgnored ? std::vector<int> {SIGHUP} : std::vector<int> {},
                    .terminal = console.slavePath()}) {}

    pid_t pid() const { return program_.pid(); }
    // Reads the console until it has shown `text`.
    ::testing::AssertionResult shows(std::string_view text) {
        for (const auto until = Clock::now() + kDeadline; screen_.find(text) == std::string::npos;) {
            if (Clock::now() >= until)
                return ::testing::AssertionFailure()
                       << "the console never showed " << describe(text) << "but " << describe(screen_);
            screen_ += console.read(4096, std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }
    void type(std::string_view text) { ASSERT_TRUE(console.send(text)); }
    Exit wait() { return program_.wait(); }
    std::string err() const { return program_.err(); }

    PseudoTerminal console;
    const termios before;  // the console's settings when the program started

private:
    // The console as a shell leaves it: cooked, echoing, with signals.
    static termios cooked(const PseudoTerminal& console) {
        termios t = console.attributes();
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8 | CREAD;
        tcsetattr(console.master(), TCSANOW, &t);
        return console.attributes();
    }

    Program program_;
    std::string screen_;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end a run by their default action whatever it is
// doing, with no disconnect command: the exit status shows the signal. A download first
// removes its hidden temporary file and says on stderr that the file was not saved; the
// file of that name keeps its old content, and the terminal is left as it was, also
// when the line editor had it at the prompt.
enum class Phase { kPrompt, kDownload, kUpload };
const char* const kPhaseNames[] = {"at_the_prompt", "mid_download", "mid_upload"};
void PrintTo(Phase phase, std::ostream* os) { *os << kPhaseNames[static_cast<int>(phase)]; }

class Interrupt : public ::testing::TestWithParam<std::tuple<int, Phase>> {};

TEST_P(Interrupt, EndsByTheSignalAndLeavesNothingBehind) {
    const auto [signal, phase] = GetParam();
    const std::string old = patterned(3000, 9);  // the upload's file, the download's old copy
    PseudoTerminal line;
    ScratchDir dir;
    writeFile(dir / "NOTES.TXT", old);
    OnATerminal run(line, dir);
    ASSERT_TRUE(line.expect(kEbon));
    ASSERT_TRUE(line.send("ok;"));
    ASSERT_TRUE(line.expect(kStartDir));
    ASSERT_TRUE(line.send(std::string(kPrompt) + ";"));
    ASSERT_TRUE(run.shows(kPrompt));
    switch (phase) {
        case Phase::kPrompt:
#ifdef TIDELINK_LINE_EDITING
            for (const auto until = Clock::now() + kDeadline; run.console.attributes().c_lflag & ICANON;) {
                ASSERT_LT(Clock::now(), until) << "the line editor never took the terminal";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
#endif
            break;
        case Phase::kDownload:
            run.type("get NOTES.TXT\r");
            ASSERT_TRUE(line.expect(downloadRequest("NOTES.TXT")));
            ASSERT_TRUE(line.send("\x00\xff\x00NOTES.TXT\0"s));
            ASSERT_TRUE(line.expect("\xff"));
            ASSERT_TRUE(line.send(le32(3000) + block("new data")));
            ASSERT_TRUE(line.expect("\xff"));
            ASSERT_TRUE(run.shows("(3000 bytes)\r\n#"));
            ASSERT_EQ(dir.entries().size(), 2u) << "the download writes a temporary file beside NOTES.TXT";
            break;
        case Phase::kUpload:
            run.type("put NOTES.TXT\r");
            ASSERT_TRUE(line.expect(uploadRequest("NOTES.TXT")));
            ASSERT_TRUE(line.send("\xff"));
            ASSERT_TRUE(line.expect(le32(3000) + block(old.substr(0, 1024))));
            ASSERT_TRUE(run.shows("as 'NOTES.TXT'"));
            break;
    }
    ASSERT_EQ(kill(run.pid(), signal), 0);
    EXPECT_EQ(run.wait(), 128 + signal);
    EXPECT_EQ(line.drain(), "") << "nothing may follow on the line, the disconnect command included";
    EXPECT_EQ(dir.entries(), std::vector<std::string> {"NOTES.TXT"});
    EXPECT_EQ(readFile(dir / "NOTES.TXT"), old);
    const termios after = run.console.attributes();
    EXPECT_EQ(after.c_lflag, run.before.c_lflag) << "the terminal was left changed";
    EXPECT_EQ(after.c_iflag, run.before.c_iflag);
    EXPECT_EQ(after.c_oflag, run.before.c_oflag);
    EXPECT_EQ(after.c_cflag, run.before.c_cflag);
    EXPECT_EQ(run.err(), phase == Phase::kDownload ? "'NOTES.TXT' was not saved: the download was interrupted; the "
                                                     "older file of that name is unchanged.\n"
                                                   : "");
}

std::string interruptName(const ::testing::TestParamInfo<std::tuple<int, Phase>>& row) {
    return std::string(sigabbrev_np(std::get<0>(row.param))) + "_" +
           kPhaseNames[static_cast<int>(std::get<1>(row.param))];
}

INSTANTIATE_TEST_SUITE_P(SignalsAndPhases, Interrupt,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                                            ::testing::Values(Phase::kPrompt, Phase::kDownload, Phase::kUpload)),
                         interruptName);

// A session at a terminal, as a person types it, in the locale's encoding: the start-up
// exchange with `prompt` as the first prompt, which the console must show as its bytes.
struct TerminalSession {
    // `environment`: more of it, beside the locale and TERM=xterm.
    TerminalSession(const char* locale, const std::string& prompt, std::vector<std::string> environment = {})
        : run(line, dir, false, withLocale(locale, std::move(environment))) {
        EXPECT_TRUE(line.expect(kEbon));
        EXPECT_TRUE(line.send("ok;"));
        EXPECT_TRUE(line.expect(kStartDir));
        EXPECT_TRUE(line.send(prompt + ";"));
        EXPECT_TRUE(run.shows(prompt));
    }
    // Ctrl-D at an empty line ends the session as quit does.
    ::testing::AssertionResult quit() {
        run.type("\x04");
        if (auto bye = line.expect(kDisconnect); !bye) return bye;
        if (const Exit exit = run.wait(); exit != 0)
            return ::testing::AssertionFailure()
                   << ::testing::PrintToString(exit) << ", stderr " << describe(run.err());
        return ::testing::AssertionSuccess();
    }

    static std::vector<std::string> withLocale(const char* locale, std::vector<std::string> environment) {
        environment.insert(environment.end(), {"LC_ALL="s + locale, "TERM=xterm"});
        return environment;
    }

    PseudoTerminal line;
    ScratchDir dir;
    OnATerminal run;
};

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
        ASSERT_TRUE(t.line.expect(uploadRequest(row.sent)));
        ASSERT_TRUE(t.line.send("\x00"s));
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

// Under nohup SIGHUP comes ignored, and stays so: a hang-up in the middle of a download
// lets it finish, and the session ends as usual.
TEST(InterruptIgnored, HangUpUnderNohupLetsTheDownloadFinish) {
    const std::string body = patterned(3000, 9);
    PseudoTerminal line;
    ScratchDir dir;
    OnATerminal run(line, dir, true);
    ASSERT_TRUE(line.expect(kEbon));
    ASSERT_TRUE(line.send("ok;"));
    ASSERT_TRUE(line.expect(kStartDir));
    ASSERT_TRUE(line.send(std::string(kPrompt) + ";"));
    ASSERT_TRUE(run.shows(kPrompt));
    run.type("get NOTES.TXT\r");
    ASSERT_TRUE(line.expect(downloadRequest("NOTES.TXT")));
    ASSERT_TRUE(line.send("\x00\xff\x00NOTES.TXT\0"s));
    ASSERT_TRUE(line.expect("\xff"));
    ASSERT_TRUE(line.send(le32(3000) + block(body.substr(0, 1024))));
    ASSERT_TRUE(line.expect("\xff"));
    ASSERT_TRUE(run.shows("(3000 bytes)\r\n#"));
    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    ASSERT_TRUE(line.send(block(body.substr(1024, 1024))));
    ASSERT_TRUE(line.expect("\xff"));
    ASSERT_TRUE(line.send(block(body.substr(2048))));
    ASSERT_TRUE(line.expect("\xff"));
    ASSERT_TRUE(line.send("\x00\x00"s));
    ASSERT_TRUE(line.expect("\x00"s)) << "(end answer)";
    ASSERT_TRUE(line.send("\x00"s));  // no further file
    ASSERT_TRUE(line.expect(kEbon));
    ASSERT_TRUE(line.send("done;"));
    ASSERT_TRUE(line.expect(kGetCwd));
    ASSERT_TRUE(line.send(kCwd + ";"));
    ASSERT_TRUE(run.shows(kShownCwd));
    run.type("quit\r");
    ASSERT_TRUE(line.expect(kDisconnect));
    ASSERT_TRUE(line.send(";"));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string> {"NOTES.TXT"});
    EXPECT_EQ(readFile(dir / "NOTES.TXT"), body);
    EXPECT_EQ(run.err(), "");
}

}  // namespace
}  // namespace e2e
