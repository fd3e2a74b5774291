// The interactive session as a person sees it: tidelink in a real terminal (tmux),
// against the emulated handheld, typed at with arrow keys, history and Tab, and what
// the screen shows while files go and after.
#include "device_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs tmux on a server of the test's own, so no user session is touched.
class Tmux {
public:
    explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { run({"kill-server"}); }

    bool run(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process tmux({.argv = argv, .stdinPath = "/dev/null", .stderrPath = "/dev/null"});
        const Exit exit = tmux.wait();
        if (out != nullptr) *out = tmux.out();
        return exit.ended && exit.status == 0;
    }
    void keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }
    std::string screen() const {
        std::string text;
        run({"capture-pane", "-p", "-t", "t"}, &text);
        return text;
    }
    // The screen's lines as written, rows that wrapped joined again, without the blanks
    // at their ends.
    std::vector<std::string> lines() const {
        std::string text;
        run({"capture-pane", "-p", "-J", "-t", "t"}, &text);
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        return out;
    }
    // Waits until `shows` holds for the screen.
    ::testing::AssertionResult waitUntil(const std::function<bool(const std::string&)>& shows,
                                         const std::string& what) const {
        std::string last;
        for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
            last = screen();
            if (shows(last)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "screen never showed " << what << "; it shows:\n" << last;
    }
    // Waits until the screen shows `text` `times` times.
    ::testing::AssertionResult waitFor(const std::string& text, std::size_t times = 1) const {
        return waitUntil(
            [&](const std::string& screen) {
                std::size_t seen = 0;
                for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
                    ++seen;
                return seen >= times;
            },
            "\"" + text + "\" " + std::to_string(times) + " time(s)");
    }

private:
    std::string socket_;
};

bool haveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(Terminal, EditingHistoryAndCompletion) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor";
#endif
    ScratchDir root, host;
    Program sim({.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--demo", "--once"}, .cwd = host.path()});
    auto port = sim.firstLine();
    ASSERT_TRUE(port.has_value());
    writeFile(host / "report-2026.txt", "quarterly figures\n");
    // A name with a blank cannot be typed as one token, so completion must not offer
    // it: were it offered, "rep" would no longer complete to one name.
    writeFile(host / "report 2025.txt", "old figures\n");
    std::filesystem::create_directory(host / "sub");
    writeFile(host / "sub" / "inner.txt", "inside\n");

    Tmux tmux(host.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "120", "-y", "50", "-c", host.path().string(),
                          std::string(TIDELINK_BIN) + " " + *port}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    ASSERT_TRUE(tmux.waitFor("B:\\geoworks\\document>"));  // the pane drops trailing blanks

    // Tab completes a command word; Left and typing edit inside the line.
    tmux.keys({"dri", "Tab"});
    ASSERT_TRUE(tmux.waitFor("> drives"));
    tmux.keys({"Enter"});
    // Each wait includes the next prompt, which the line editor prints when it is
    // ready for keys.
    ASSERT_TRUE(tmux.waitFor("Drives: A: B: C:\nB:\\geoworks\\document>"));
    tmux.keys({"lss", "Left", "BSpace", "Enter"});
    // The listing spans lines; the prompt after it is its last line.
    ASSERT_TRUE(tmux.waitFor("Directory of B:\\geoworks\\document"));
    ASSERT_TRUE(tmux.waitFor("bytes\nB:\\geoworks\\document>"));

    // Up recalls the line before; running it again lists again.
    tmux.keys({"Up"});
    ASSERT_TRUE(tmux.waitFor("B:\\geoworks\\document> ls", 2));
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitFor("bytes\nB:\\geoworks\\document>", 2));

    // After put, Tab completes local file names.
    tmux.keys({"put rep", "Tab"});
    ASSERT_TRUE(tmux.waitFor("put report-2026.txt"));
    tmux.keys({"Enter"});
    // The summary of the file stands between its mark and the next prompt.
    ASSERT_TRUE(tmux.waitFor("Putting file 'report-2026.txt' (18 bytes) as 'report-2026.txt'\n#\n18 bytes in "));
    ASSERT_TRUE(tmux.waitFor("no block sent again\nB:\\geoworks\\document>"));

    // A folder completes with "/" and no blank, so the next Tab goes on inside it.
    tmux.keys({"put su", "Tab"});
    ASSERT_TRUE(tmux.waitFor("> put sub/"));
    tmux.keys({"Tab"});
    ASSERT_TRUE(tmux.waitFor("> put sub/inner.txt"));
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitFor("no block sent again\nB:\\geoworks\\document>", 2));

    // Ctrl-D at an empty line ends the session as quit does.
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(readFile(root / "B" / "geoworks" / "document" / "report-2026.txt"), "quarterly figures\n");
    EXPECT_EQ(readFile(root / "B" / "geoworks" / "document" / "inner.txt"), "inside\n");
}

// The screen's last row that is not blank.
std::string lastRow(const std::vector<std::string>& lines) {
    for (auto row = lines.rbegin(); row != lines.rend(); ++row)
        if (!row->empty()) return *row;
    return "";
}

// The device's side of the start-up on `line`, with `prompt` as the first prompt.
::testing::AssertionResult startUp(PseudoTerminal& line, const std::string& prompt) {
    if (auto r = line.expect(kEbon); !r) return r;
    if (auto r = line.send("ok;"); !r) return r;
    if (auto r = line.expect(kStartDir); !r) return r;
    return line.send(prompt + ";");
}

// The pane's terminal as it is now.
termios paneSettings(const Tmux& tmux) {
    std::string tty;
    tmux.run({"display-message", "-p", "-t", "t", "#{pane_tty}"}, &tty);
    termios settings {};
    const int fd = ::open(tty.substr(0, tty.find('\n')).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::tcgetattr(fd, &settings);
        ::close(fd);
    }
    return settings;
}

// Ctrl-Z at the prompt stops the program as a job of an interactive shell, with the
// terminal cooked for the shell; fg brings it back with the line drawn again as it was,
// and editing goes on from there, a second time too. dash leaves the terminal as the
// job left it; bash's own line editor has it at its prompt, so there only the line is
// looked at.
struct JobRow {
    const char* name;
    std::string shell;
    bool shellTakesTheTerminalAsLeft;
};

class TerminalJob : public ::testing::TestWithParam<JobRow> {};

TEST_P(TerminalJob, StopsCookedAndComesBackWithTheLine) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor";
#endif
    const JobRow& row = GetParam();
    const std::string& shell = row.shell;
    if (std::system(("command -v " + shell + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << shell << " is missing";
    PseudoTerminal line;
    ScratchDir dir;
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-c", dir.path().string(),
                          "env PS1='$ ' " + shell + (shell == "bash" ? " --norc --noprofile -i" : " -i")}));
    auto atTheShell = [&](const std::string&) { return lastRow(tmux.lines()) == "$"; };  // trailing blanks dropped
    ASSERT_TRUE(tmux.waitUntil(atTheShell, "the shell"));
    tmux.keys({"env LC_ALL=C.UTF-8 " + std::string(TIDELINK_BIN) + " " + line.slavePath(), "Enter"});
    ASSERT_TRUE(startUp(line, kPrompt));
    std::string typing = kPrompt + " cd ARCH";
    tmux.keys({"cd ARCH"});
    ASSERT_TRUE(tmux.waitFor(typing));
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        tmux.keys({"C-z"});
        ASSERT_TRUE(tmux.waitFor("Stopped", round));
        ASSERT_TRUE(tmux.waitUntil(atTheShell, "the shell"));
        if (row.shellTakesTheTerminalAsLeft) {
            const termios stopped = paneSettings(tmux);
            EXPECT_TRUE(stopped.c_lflag & ICANON) << "the shell got the terminal raw";
            EXPECT_TRUE(stopped.c_lflag & ECHO) << "the shell got the terminal without echo";
        }
        tmux.keys({"fg", "Enter"});
        ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return lastRow(tmux.lines()) == typing; },
                                   "the line drawn again: " + typing));
        if (round == 1) {
            tmux.keys({"IVE"});
            typing = kPrompt + " cd ARCHIVE";
            ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return lastRow(tmux.lines()) == typing; },
                                       "the edit going on"));
        }
    }
    tmux.keys({"Enter"});
    ASSERT_TRUE(line.expect(cdCommand("ARCHIVE")));
    ASSERT_TRUE(line.send(kCwd + ";"));
    ASSERT_TRUE(tmux.waitFor(kCwd));
    tmux.keys({"C-d"});
    ASSERT_TRUE(line.expect(kDisconnect));
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
}

INSTANTIATE_TEST_SUITE_P(Shells, TerminalJob,
                         ::testing::Values(JobRow {"dash", "dash", true}, JobRow {"bash", "bash", false}), RowName());

// The interrupt and suspend keys as a job of an interactive shell, started as the row
// starts it (with a signal ignored, as nohup or a script may leave it): Ctrl-C during a
// shell command ends the command alone, a child gets SIGINT ignored only when it came
// so, and Ctrl-Z with SIGTSTP ignored does not stop the session.
struct SignalRow {
    const char* name;
    std::string before;  // run in the subshell before tidelink replaces it
    std::function<::testing::AssertionResult(const Tmux&, PseudoTerminal&)> keys;
};

// The session still answers: a device command goes out and its reply is the prompt.
::testing::AssertionResult goesOn(const Tmux& tmux, PseudoTerminal& line) {
    tmux.keys({"drives", "Enter"});
    if (auto r = line.expect(kDrives); !r)
        return r << " (the session did not go on), on the screen:\n" << tmux.screen();
    if (auto r = line.send(kCwd + ";"); !r) return r;
    return tmux.waitFor(kCwd);
}

// A shell command whose output the screen shows, then the session going on.
::testing::AssertionResult shellCommand(const Tmux& tmux, PseudoTerminal& line, const std::string& command,
                                        const std::string& shows) {
    tmux.keys({"!" + command, "Enter"});
    if (auto r = tmux.waitFor(shows); !r) return r;
    return goesOn(tmux, line);
}

// The lowest hex digit of the signals a child ignores: SIGHUP 1, SIGINT 2, SIGQUIT 4.
const std::string kIgnoredLow = "awk '/SigIgn/ { print \"ignored low\", substr($2, 16) }' /proc/self/status";

const SignalRow kSignalRows[] = {
    {"child_gets_sigint_at_its_default", "",
     [](const Tmux& tmux, PseudoTerminal& line) { return shellCommand(tmux, line, kIgnoredLow, "ignored low 0"); }},
    {"sigint_ignored_at_start_stays_ignored_for_a_child", "trap '' INT",
     [](const Tmux& tmux, PseudoTerminal& line) { return shellCommand(tmux, line, kIgnoredLow, "ignored low 2"); }},
    {"ctrl_c_ends_the_shell_command_alone", "",
     [](const Tmux& tmux, PseudoTerminal& line) {
         tmux.keys({"!echo started; sleep 5", "Enter"});
         if (auto r = tmux.waitFor("started"); !r) return r;
         tmux.keys({"C-c"});
         return goesOn(tmux, line);
     }},
    {"ctrl_z_with_sigtstp_ignored_goes_on", "trap '' TSTP",
     [](const Tmux& tmux, PseudoTerminal& line) {
         tmux.keys({"C-z"});
         return goesOn(tmux, line);
     }},
};

class TerminalSignal : public ::testing::TestWithParam<SignalRow> {};

TEST_P(TerminalSignal, GoesToWhomItIsFor) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor";
#endif
    if (std::system("command -v dash >/dev/null 2>&1") != 0) GTEST_SKIP() << "dash is missing";
    const SignalRow& row = GetParam();
    PseudoTerminal line;
    ScratchDir dir;
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.run(
        {"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-c", dir.path().string(), "env PS1='$ ' dash -i"}));
    ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return lastRow(tmux.lines()) == "$"; }, "the shell"));
    tmux.keys({"(" + (row.before.empty() ? "" : row.before + "; ") + "exec env LC_ALL=C.UTF-8 " + TIDELINK_BIN + " " +
                   line.slavePath() + ")",
               "Enter"});
    ASSERT_TRUE(startUp(line, kPrompt));
    ASSERT_TRUE(tmux.waitFor(kPrompt));
    ASSERT_TRUE(row.keys(tmux, line));
    tmux.keys({"C-d"});
    ASSERT_TRUE(line.expect(kDisconnect));
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalSignal, ::testing::ValuesIn(kSignalRows), RowName());

// A prompt the line editor cannot draw as characters (bytes that are no character in
// the locale) reaches the screen as the device's bytes, its control bytes but a tab as
// \xNN (an escape sequence in a device's name must not restyle or clear the screen),
// and the editor still knows its width: Ctrl-L draws it again at the
// top, a list of names is followed by it, and an edit of a line that wraps leaves
// nothing behind. (tmux shows only UTF-8, so a Latin-1 prompt has no row here: the
// console tests check its bytes.)
struct PromptRow {
    const char* name;
    const char* locale;
    std::string prompt;  // as the device sends it
    std::string shown;   // as the screen shows it
};

class TerminalPrompt : public ::testing::TestWithParam<PromptRow> {};

TEST_P(TerminalPrompt, SurvivesRedrawsListsAndWrappedEdits) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor";
#endif
    const PromptRow& row = GetParam();
    PseudoTerminal line;
    ScratchDir dir;
    writeFile(dir / "n1", "x");
    writeFile(dir / "n2", "x");
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "40", "-y", "20", "-c", dir.path().string(),
                          "env LC_ALL=" + std::string(row.locale) + " " + TIDELINK_BIN + " " + line.slavePath()}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    ASSERT_TRUE(startUp(line, row.prompt));
    const std::string prompt = row.shown + " ";
    ASSERT_TRUE(tmux.waitFor(row.shown));

    tmux.keys({"lcd", "C-l"});
    ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return tmux.lines().front() == prompt + "lcd"; },
                               "the prompt and the line at the top"));

    tmux.keys({"C-u", "put n", "Tab"});
    ASSERT_TRUE(tmux.waitUntil(
        [&](const std::string&) {
            const std::vector<std::string> now = tmux.lines();
            return now.size() >= 3 && now[1] == "n1  n2" && now[2] == prompt + "put n";
        },
        "the list, then the prompt and the line"));

    tmux.keys({"C-u", std::string(50, 'y')});
    ASSERT_TRUE(tmux.waitUntil(
        [&](const std::string&) { return lastRow(tmux.lines()) == prompt + std::string(50, 'y'); }, "the long line"));
    for (int i = 0; i < 15; ++i) tmux.keys({"BSpace"});
    ASSERT_TRUE(
        tmux.waitUntil([&](const std::string&) { return lastRow(tmux.lines()) == prompt + std::string(35, 'y'); },
                       "the line 15 shorter, nothing behind it"));
    // A narrower window: the editor learns its width and goes on editing the line.
    ASSERT_TRUE(tmux.run({"resize-window", "-t", "t", "-x", "32"}));
    for (int i = 0; i < 18; ++i) tmux.keys({"BSpace"});
    tmux.keys({"zz"});
    ASSERT_TRUE(tmux.waitUntil(
        [&](const std::string&) { return lastRow(tmux.lines()) == prompt + std::string(17, 'y') + "zz"; },
        "the line edited in the narrower window"));

    tmux.keys({"C-u", "C-d"});
    ASSERT_TRUE(line.expect(kDisconnect));
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, TerminalPrompt,
    ::testing::Values(PromptRow {"drawable_utf8", "C.UTF-8", "B:\\caf\xc3\xa9>", "B:\\caf\xc3\xa9>"},
                      PromptRow {"control_bytes_and_an_escape", "C.UTF-8", "\x01\x1b[1mB:\\\x7f\t>",
                                 "\\x01\\x1b[1mB:\\\\x7f      >"},
                      PromptRow {"utf8_bytes_in_the_c_locale", "C", "\x1b[1mB:\\caf\xc3\xa9>\x1b[0m",
                                 "\\x1b[1mB:\\caf\xc3\xa9>\\x1b[0m"}),
    RowName());

// A screen row of marks, then blanks and the status, which starts with the percent.
bool showsStatus(const std::string& screen) {
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) {
        const std::size_t blanks = row.find_first_not_of('#');
        if (blanks == 0 || blanks == std::string::npos || row[blanks] != ' ') continue;
        const std::size_t digits = row.find_first_not_of(' ', blanks);
        const std::size_t pct = row.find_first_not_of("0123456789", digits);
        if (digits != std::string::npos && pct != digits && pct != std::string::npos && row[pct] == '%') return true;
    }
    return false;
}

// "102400 bytes in 2.6 s (39.2 kB/s), no block sent again", whatever the time and rate.
bool isSummary(const std::string& line, std::size_t size) {
    const std::string start = std::to_string(size) + " bytes in ";
    const std::string end = "B/s), no block sent again";
    if (!line.starts_with(start) || !line.ends_with(end)) return false;
    const std::string figures = line.substr(start.size(), line.size() - start.size() - end.size());  // "2.6 s (39.2 k"
    return figures.find(" s (") != std::string::npos &&
           figures.find_first_not_of("0123456789. s(kM") == std::string::npos;
}

// A get paced like a fast line, then a put, at a terminal's width (and resized while
// the get goes): the status shows while the marks go, and once both files are done the
// screen holds each heading, its marks, its summary and a clean prompt, nothing else.
struct ProgressScreen {
    const char* name;
    int width;
    int resizeTo;  // 0: not resized
};

class TerminalProgress : public ::testing::TestWithParam<ProgressScreen> {};

TEST_P(TerminalProgress, FinalScreenHoldsMarksSummaryAndACleanPrompt) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    const ProgressScreen& row = GetParam();
    constexpr std::size_t kGetBlocks = 100, kPutBlocks = 59;
    ScratchDir root, host;
    std::filesystem::create_directories(root / "B" / "geoworks" / "document");
    writeFile(root / "B" / "geoworks" / "document" / "big.bin", std::string(kGetBlocks * 1024, 'g'));
    writeFile(host / "up.bin", std::string(kPutBlocks * 1024 - 100, 'p'));
    // About 2.6 s for the get: enough for a couple of dozen redraws.
    Program sim(
        {.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--once", "--pace", "400000"}, .cwd = host.path()});
    auto port = sim.firstLine();
    ASSERT_TRUE(port.has_value());

    Tmux tmux(host.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", std::to_string(row.width), "-y", "50", "-c",
                          host.path().string(), std::string(TIDELINK_BIN) + " " + *port}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    const std::string prompt = "B:\\geoworks\\document>";
    ASSERT_TRUE(tmux.waitFor(prompt));

    tmux.keys({"get big.bin", "Enter"});
    ASSERT_TRUE(tmux.waitUntil(showsStatus, "the status"));
    if (row.resizeTo != 0) {
        ASSERT_TRUE(tmux.run({"resize-window", "-t", "t", "-x", std::to_string(row.resizeTo)}));
    }
    // Lines as written: on a narrow screen the summary itself wraps.
    auto summaries = [&] {
        const std::vector<std::string> now = tmux.lines();
        std::size_t seen = 0;
        for (std::size_t i = 1; i < now.size(); ++i)
            seen += now[i].starts_with(prompt) && now[i - 1].ends_with("sent again");
        return seen;
    };
    ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return summaries() == 1; }, "the get's summary"));
    tmux.keys({"put up.bin", "Enter"});
    ASSERT_TRUE(tmux.waitUntil([&](const std::string&) { return summaries() == 2; }, "the put's summary"));

    const std::vector<std::string> lines = tmux.lines();
    auto at = std::find(lines.begin(), lines.end(), prompt + " get big.bin");
    ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
    const std::vector<std::string> shown(at, lines.end());
    ASSERT_GE(shown.size(), 8u) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown[1], "Getting file 'big.bin' (102400 bytes)");
    EXPECT_EQ(shown[2], std::string(kGetBlocks, '#'));
    EXPECT_TRUE(isSummary(shown[3], 102400)) << shown[3];
    EXPECT_EQ(shown[4], prompt + " put up.bin");
    EXPECT_EQ(shown[5], "Putting file 'up.bin' (60316 bytes) as 'up.bin'");
    EXPECT_EQ(shown[6], std::string(kPutBlocks, '#'));
    EXPECT_TRUE(isSummary(shown[7], 60316)) << shown[7];
    EXPECT_EQ(shown[8], prompt);
    for (std::size_t i = 9; i < shown.size(); ++i) EXPECT_EQ(shown[i], "") << "row " << i;

    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(readFile(root / "B" / "geoworks" / "document" / "up.bin"), std::string(kPutBlocks * 1024 - 100, 'p'));
}

INSTANTIATE_TEST_SUITE_P(Widths, TerminalProgress,
                         ::testing::Values(ProgressScreen {"columns_80", 80, 0}, ProgressScreen {"columns_200", 200, 0},
                                           ProgressScreen {"narrow_30_columns", 30, 0},
                                           ProgressScreen {"resized_from_200_to_50", 200, 50}),
                         RowName());

// Ctrl-Z in the middle of a get, then fg, as a job of an interactive shell, at a
// terminal's width (and resized while stopped): the status leaves the screen before the
// shell writes below the marks, and after fg the marks' row is drawn again where the
// shell left the cursor, as wide as the window is now, with the status beside it. The
// screen then holds the marks before the stop, the shell's lines, one row of marks that
// ends where 100 marks end at this width, and the summary: no piece of a status.
struct StopScreen {
    const char* name;
    int width;
    int resizeTo;  // while stopped; 0: not resized
};

class TerminalStop : public ::testing::TestWithParam<StopScreen> {};

TEST_P(TerminalStop, FgDrawsTheMarksAgainWhereTheTerminalIs) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    if (std::system("command -v dash >/dev/null 2>&1") != 0) GTEST_SKIP() << "dash is missing";
    const StopScreen& row = GetParam();
    constexpr std::size_t kBlocks = 100;
    ScratchDir root, host;
    std::filesystem::create_directories(root / "B" / "geoworks" / "document");
    writeFile(root / "B" / "geoworks" / "document" / "big.bin", std::string(kBlocks * 1024, 'g'));
    // About 5 s for the get: time to stop it and bring it back in the middle.
    Program sim(
        {.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--once", "--pace", "200000"}, .cwd = host.path()});
    auto port = sim.firstLine();
    ASSERT_TRUE(port.has_value());
    Tmux tmux(host.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", std::to_string(row.width), "-y", "50", "-c",
                          host.path().string(), "env PS1='$ ' dash -i"}));
    auto atTheShell = [&](const std::string&) { return lastRow(tmux.lines()) == "$"; };
    ASSERT_TRUE(tmux.waitUntil(atTheShell, "the shell"));
    tmux.keys({"env LC_ALL=C.UTF-8 " + std::string(TIDELINK_BIN) + " " + *port, "Enter"});
    const std::string prompt = "B:\\geoworks\\document>";
    ASSERT_TRUE(tmux.waitFor(prompt));

    tmux.keys({"get big.bin", "Enter"});
    ASSERT_TRUE(tmux.waitUntil(
        [](const std::string& screen) {
            return showsStatus(screen) && screen.find(std::string(20, '#')) != std::string::npos;
        },
        "20 marks and the status"));
    tmux.keys({"C-z"});
    ASSERT_TRUE(tmux.waitFor("Stopped"));
    ASSERT_TRUE(tmux.waitUntil(atTheShell, "the shell"));
    const auto width = static_cast<std::size_t>(row.resizeTo != 0 ? row.resizeTo : row.width);
    if (row.resizeTo != 0) {
        ASSERT_TRUE(tmux.run({"resize-window", "-t", "t", "-x", std::to_string(row.resizeTo)}));
    }
    tmux.keys({"fg", "Enter"});
    auto summary = [&](const std::string&) {
        const std::vector<std::string> now = tmux.lines();
        return std::any_of(now.begin(), now.end(), [](const std::string& l) { return isSummary(l, 102400); });
    };
    ASSERT_TRUE(tmux.waitUntil(summary, "the get's summary"));
    ASSERT_TRUE(tmux.waitFor(prompt, 2));

    const std::vector<std::string> lines = tmux.lines();
    auto at = std::find(lines.begin(), lines.end(), prompt + " get big.bin");
    ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
    const std::vector<std::string> shown(at, lines.end());
    const std::string all = ::testing::PrintToString(shown);
    ASSERT_GE(shown.size(), 7u) << all;
    EXPECT_EQ(shown[1], "Getting file 'big.bin' (102400 bytes)") << all;
    // The marks, then the terminal's echo of the key and the shell's word on the job.
    const std::string before = shown[2].substr(0, shown[2].find("^Z"));
    EXPECT_TRUE(!before.empty() && before.find_first_not_of('#') == std::string::npos) << all;
    const auto summaryAt = std::find_if(shown.begin(), shown.end(), [](const auto& l) { return isSummary(l, 102400); });
    ASSERT_NE(summaryAt, shown.end()) << all;
    const std::string& marks = *(summaryAt - 1);
    EXPECT_TRUE(!marks.empty() && marks.find_first_not_of('#') == std::string::npos) << all;
    EXPECT_EQ(marks.size() % width, kBlocks % width) << "the marks' row does not end where 100 marks end: " << all;
    EXPECT_EQ(*(summaryAt + 1), prompt) << all;
    for (const std::string& l : shown) EXPECT_EQ(l.find('%'), std::string::npos) << "a piece of a status: " << all;

    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
    EXPECT_EQ(sim.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, TerminalStop,
                         ::testing::Values(StopScreen {"columns_80", 80, 0}, StopScreen {"columns_130", 130, 0},
                                           StopScreen {"resized_from_80_to_50_while_stopped", 80, 50}),
                         RowName());

// Standard output piped on (`| cat`, as `| tee log` would) while standard error is the
// terminal: the marks come later through the pipe, so no status is drawn where they
// land. The screen holds every mark and the summary, and no status, at any time.
TEST(Terminal, StdoutPipedShowsMarksAndSummaryButNoStatus) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    constexpr std::size_t kBlocks = 40;
    ScratchDir root, host;
    std::filesystem::create_directories(root / "B" / "geoworks" / "document");
    writeFile(root / "B" / "geoworks" / "document" / "big.bin", std::string(kBlocks * 1024, 'g'));
    // About 1 s for the get: time for several redraws, were any made.
    Program sim(
        {.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--once", "--pace", "400000"}, .cwd = host.path()});
    auto port = sim.firstLine();
    ASSERT_TRUE(port.has_value());

    Tmux tmux(host.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "-c", host.path().string(),
                          std::string(TIDELINK_BIN) + " " + *port + " | cat"}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    const std::string prompt = "B:\\geoworks\\document>";
    ASSERT_TRUE(tmux.waitFor(prompt));
    tmux.keys({"get big.bin", "Enter"});
    // Lines as written: the summary may follow the last marks on their row, as the
    // marks' line end comes later through the pipe.
    bool statusSeen = false;
    auto joined = [&] {
        std::string all;
        for (const std::string& line : tmux.lines()) all += line + "\n";
        return all;
    };
    ASSERT_TRUE(tmux.waitUntil(
        [&](const std::string&) {
            const std::string all = joined();
            statusSeen = statusSeen || all.find('%') != std::string::npos || all.find(" left") != std::string::npos;
            // Counted, not found as one run: the summary, on stderr straight to the
            // terminal, may land between marks still on their way through the pipe.
            const std::size_t lastMark = all.rfind('#');
            return static_cast<std::size_t>(std::count(all.begin(), all.end(), '#')) == kBlocks &&
                   all.find("no block sent again") != std::string::npos &&
                   all.find(prompt, lastMark) != std::string::npos;
        },
        "the get's marks, summary and the next prompt"));
    EXPECT_FALSE(statusSeen) << "a status was drawn";
    const std::vector<std::string> lines = tmux.lines();
    std::size_t marks = 0, summaries = 0;
    for (const std::string& line : lines) {
        marks += static_cast<std::size_t>(std::count(line.begin(), line.end(), '#'));
        summaries += line.find("40960 bytes in ") != std::string::npos;
    }
    EXPECT_EQ(marks, kBlocks) << ::testing::PrintToString(lines);
    EXPECT_EQ(summaries, 1u) << ::testing::PrintToString(lines);
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(readFile(host / "big.bin"), std::string(kBlocks * 1024, 'g'));
}

// "##  1%  3.1 of 262.1 kB  1.9 kB/s  2:16 left  0 sent again" on a row: the line's
// own rate (1.x kB/s at 19,200 bit/s) and the time left in minutes.
bool showsMinutesLeft(const std::string& screen) {
    std::istringstream rows(screen);
    for (std::string row; std::getline(rows, row);) {
        std::istringstream in(row);
        std::vector<std::string> t;
        for (std::string word; in >> word;) t.push_back(word);
        for (std::size_t i = 2; i + 6 < t.size(); ++i) {
            const std::string& left = t[i + 5];
            const std::size_t colon = left.find(':');
            if (t[i - 2].ends_with('%') && t[i] == "of" && t[i + 1] == "262.1" && t[i + 2] == "kB" &&
                t[i + 3].starts_with("1.") && t[i + 4] == "kB/s" && colon != std::string::npos && colon > 0 &&
                left.size() == colon + 3 && t[i + 6] == "left")
                return true;
        }
    }
    return false;
}

// A newcomer's first long transfer: the demo on a line paced like a real 19,200 bit/s
// one, a file of a few hundred KB, and the screen says how long it will take. The test
// does not wait the two minutes: Ctrl-C gives up, takes the temporary file and the
// status along, and says that the file was not saved.
TEST(Terminal, DemoAtARealLinesRateShowsHowLongAFileWillTake) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    ScratchDir dir;
    const fs::path build = fs::path(TIDELINK_BIN).parent_path();
    ASSERT_EQ(fs::path(OMNIGO_SIM_BIN), build / "sim" / "omnigo-sim") << "the demo expects the build's layout";
    Tmux tmux(dir.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "-c", dir.path().string(),
                          "env TIDELINK_DEMO_BUILD=" + build.string() + " TIDELINK_DEMO_DIR=" +
                              (dir / "demo").string() + " " + TIDELINK_SOURCE_DIR + "/scripts/demo 19200"}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    ASSERT_TRUE(tmux.waitFor("paced at 19200 bit/s both ways"));
    ASSERT_TRUE(tmux.waitFor("B:\\geoworks\\document>"));

    tmux.keys({"get CHART.BMP", "Enter"});
    ASSERT_TRUE(tmux.waitFor("Getting file 'CHART.BMP' (262144 bytes)"));
    ASSERT_TRUE(tmux.waitUntil(showsMinutesLeft, "the status with the line's rate and the minutes left"));

    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.waitUntil(
        [&](const std::string&) {
            std::string dead;
            return tmux.run({"display-message", "-p", "-t", "t", "#{pane_dead}"}, &dead) && dead == "1\n";
        },
        "the demo ending"));
    // The status is gone from the marks' line, and what became of the file is said.
    const std::string screen = tmux.screen();
    EXPECT_EQ(screen.find("kB/s"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(" left"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n'CHART.BMP' was not saved: the download was interrupted.\n"), std::string::npos) << screen;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "demo" / "host")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string> {}) << "the interrupted download left a file";
}

// The two newcomer scripts take only the arguments they know: anything else gets the
// usage line and status 2 before anything is built or run. `scripts/demo --fresh`
// starts from the demo's original files: what a session changed on either side is gone.
TEST(Scripts, RefuseUnknownArgumentsAndTheDemoStartsFresh) {
    const std::string scripts = TIDELINK_SOURCE_DIR "/scripts/";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } rows[] = {
        {{"check", "--bogus"}, 2, "", "usage: scripts/check [--quick]"},
        {{"check", "--quick", "extra"}, 2, "", "usage: scripts/check [--quick]"},
        {{"check", "--help"}, 0, "usage: scripts/check [--quick]", ""},
        {{"demo", "--bogus"}, 2, "", "usage: scripts/demo [--fresh] [RATE]"},
        {{"demo", "19200", "9600"}, 2, "", "usage: scripts/demo [--fresh] [RATE]"},
        {{"demo", "--help"}, 0, "usage: scripts/demo [--fresh] [RATE]", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        ScratchDir dir;
        Program::Options run {.argv = {scripts + row.args[0]}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin() + 1, row.args.end());
        Program p(run);
        p.closeInput();
        EXPECT_EQ(p.wait(), row.status);
        // The usage goes to one stream; the other stays empty.
        const std::string out = p.out(), err = p.err();
        EXPECT_TRUE(*row.out ? out.starts_with(row.out) : out.empty()) << describe(out);
        EXPECT_TRUE(*row.err ? err.starts_with(row.err) : err.empty()) << describe(err);
        EXPECT_EQ(dir.entries(), std::vector<std::string> {}) << "nothing may be built or made";
    }

    ScratchDir dir;
    const fs::path build = fs::path(TIDELINK_BIN).parent_path();
    const fs::path notes = dir / "demo" / "omnigo" / "B" / "geoworks" / "document" / "NOTES.TXT";
    auto demo = [&](std::vector<std::string> args, const std::string& typed) {
        Program::Options run {
            .argv = {scripts + "demo"},
            .cwd = dir.path(),
            .environment = {"TIDELINK_DEMO_BUILD=" + build.string(), "TIDELINK_DEMO_DIR=" + (dir / "demo").string()}};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        Program p(run);
        p.input(typed);
        p.closeInput();
        return p.wait();
    };
    ASSERT_EQ(demo({}, "get NOTES.TXT\ndel NOTES.TXT\nquit\n"), 0);
    ASSERT_TRUE(fs::exists(dir / "demo" / "host" / "NOTES.TXT"));
    ASSERT_FALSE(fs::exists(notes));
    ASSERT_EQ(demo({}, "quit\n"), 0);
    EXPECT_FALSE(fs::exists(notes)) << "without --fresh the handheld's files stay as they were left";
    ASSERT_EQ(demo({"--fresh"}, "quit\n"), 0);
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_EQ(entries(dir / "demo" / "host"), std::vector<std::string> {});
}

}  // namespace
}  // namespace e2e
