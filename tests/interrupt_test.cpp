// The signals that end a run, at the prompt and in the middle of a transfer, and a
// hang-up that is ignored, with the console on a terminal of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "device_harness.h"
#include "testkit/fifo.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

// Every signal whose default action ends a process and that comes from outside the
// program (a key, kill, timeout -s, a timer, a CPU limit, a power failure, an abort)
// ends a run by that action whatever it is doing, with no disconnect command: the exit
// status shows the signal. A download first
// removes its hidden temporary file and says on stderr that the file was not saved; the
// file of that name keeps its old content, and the terminal is left as it was, also
// when the line editor had it at the prompt.
enum class Phase { kPrompt, kDownload, kUpload };
const char* const kPhaseNames[] = {"at_the_prompt", "mid_download", "mid_upload"};
void PrintTo(Phase phase, std::ostream* os) { *os << kPhaseNames[static_cast<int>(phase)]; }

// Waits until the line editor, when built in, has the terminal at the prompt.
::testing::AssertionResult editorHasTheTerminal([[maybe_unused]] const OnATerminal& run) {
#ifdef TIDELINK_LINE_EDITING
    for (const auto until = Clock::now() + kDeadline; run.console.attributes().c_lflag & ICANON;) {
        if (Clock::now() >= until) return ::testing::AssertionFailure() << "the line editor never took the terminal";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
    return ::testing::AssertionSuccess();
}

class Interrupt : public ::testing::TestWithParam<std::tuple<int, Phase>> {};

TEST_P(Interrupt, EndsByTheSignalAndLeavesNothingBehind) {
    const auto [signal, phase] = GetParam();
    const std::string old = patterned(3000, 9);  // the upload's file, the download's old copy
    PseudoTerminal line;
    ScratchDir dir;
    writeFile(dir / "NOTES.TXT", old);
    OnATerminal run(line, dir);
    ASSERT_TRUE(run.startUp(line));
    switch (phase) {
        case Phase::kPrompt:
            ASSERT_TRUE(editorHasTheTerminal(run));
            break;
        case Phase::kDownload:
            run.type("get NOTES.TXT\r");
            ASSERT_TRUE(line.expect(downloadRequest("NOTES.TXT")));
            ASSERT_TRUE(announce(line, "NOTES.TXT", 3000));
            ASSERT_TRUE(sendBlocks(line, "new data"));
            ASSERT_TRUE(run.shows("(3000 bytes)\r\n#"));
            ASSERT_EQ(dir.entries().size(), 2u) << "the download writes a temporary file beside NOTES.TXT";
            break;
        case Phase::kUpload:
            run.type("put NOTES.TXT UP.TXT\r");
            ASSERT_TRUE(goAhead(line, "UP.TXT"));
            ASSERT_TRUE(line.expect(le32(3000) + block(old.substr(0, 1024))));
            ASSERT_TRUE(run.shows("as 'UP.TXT'"));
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
    // What was cut short is named: the download that was not saved, the upload that the
    // handheld may hold part of, under its remote name.
    const char* const said[] = {
        "", "'NOTES.TXT' was not saved: the download was interrupted; the older file of that name is unchanged.\n",
        "'NOTES.TXT' was interrupted while it was sent: the Omnigo is still inside the upload, waiting for the rest "
        "of the file, and answers nothing else. On the handheld, quit and restart its transfer program before the "
        "next session; then put the file again (the Omnigo may hold part of it as 'UP.TXT').\n"};
    EXPECT_EQ(run.err(), said[static_cast<int>(phase)]);
}

std::string interruptName(const ::testing::TestParamInfo<std::tuple<int, Phase>>& row) {
    return std::string(sigabbrev_np(std::get<0>(row.param))) + "_" +
           kPhaseNames[static_cast<int>(std::get<1>(row.param))];
}

INSTANTIATE_TEST_SUITE_P(SignalsAndPhases, Interrupt,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1,
                                                              SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT, SIGPWR,
                                                              SIGSTKFLT, SIGIO),
                                            ::testing::Values(Phase::kPrompt, Phase::kDownload, Phase::kUpload)),
                         interruptName);

// The notice a signal end writes names the file as every message on standard error
// does, also when standard output is a pipe and keeps its names' bytes: a byte that is
// no character (Latin-1 in a UTF-8 locale, a C1 control) shows as \xnn, not raw, where
// the terminal would drop it or obey it.
TEST(InterruptNotice, NamesTheFileAsStderrShowsIt) {
    const std::string body = patterned(3000, 9);
    const struct {
        const char* name;
        bool upload;
        std::string file;       // as the device sends it, or as the local file is named
        std::string said;       // the end of stderr
        bool inTheWay = false;  // a folder of that name: the download is skipped
    } rows[] = {
        {"latin1_download", false, "caf\xE9.TXT", "'caf\\xe9.TXT' was not saved: the download was interrupted.\n"},
        {"c1_download", false,
         "x\x9b"
         "2J.TXT",
         "'x\\x9b2J.TXT' was not saved: the download was interrupted.\n"},
        {"latin1_download_skipped", false, "caf\xE9.DIR",
         "The get was interrupted while 'caf\\xe9.DIR' was being skipped. The Omnigo was left in the middle of the "
         "transfer: quit and restart its transfer program before the next session.\n",
         true},
        {"latin1_upload", true, "caf\xE9.bin",
         "'caf\\xe9.bin' was interrupted while it was sent: the Omnigo is still inside the upload, waiting for the "
         "rest of the file, and answers nothing else. On the handheld, quit and restart its transfer program before "
         "the next session; then put the file again (the Omnigo may hold part of it as 'caf\\xe9.bin').\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Tidelink::Options options;
        options.environment = {"LC_ALL=C.UTF-8"};
        Tidelink t(options);
        if (row.upload) writeFile(t.dir / row.file, body);
        if (row.inTheWay) std::filesystem::create_directory(t.dir / row.file);
        ASSERT_TRUE(t.startUp());
        if (row.upload) {
            t.type("put " + row.file + "\n");
            ASSERT_TRUE(goAhead(t.line, row.file));
            ASSERT_TRUE(t.line.expect(le32(3000) + block(body.substr(0, 1024))));
        } else {
            t.type("get " + row.file + "\n");
            ASSERT_TRUE(t.line.expect(downloadRequest(row.file)));
            ASSERT_TRUE(announce(t.line, row.file, 3000));
            ASSERT_TRUE(sendBlocks(t.line, body.substr(0, 1024)));
        }
        t.program().signal(SIGTERM);
        EXPECT_EQ(t.wait(), 128 + SIGTERM);
        const std::string err = t.program().err();
        EXPECT_TRUE(err.ends_with(row.said)) << describe(err);
        EXPECT_EQ(std::count_if(err.begin(), err.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
                  0)
            << describe(err);
    }
}

// From the go-ahead on the handheld is inside the upload: a signal that finds the run
// still writing the heading (standard output a FIFO its reader no longer reads, a
// terminal stopped by Ctrl-S) says so as it does once the blocks go.
TEST(InterruptNotice, StandsFromTheGoAheadOn) {
    StalledFifo fifo;
    Tidelink t({.stdoutPath = fifo.path()});
    writeFile(t.dir / "up.bin", patterned(3000, 9));
    ASSERT_TRUE(t.startUp());
    // Up to the prompt, which is out once it shows.
    const std::string shown = fifo.readUntil([](const std::string& text) { return text.ends_with(kShownPrompt); });
    ASSERT_TRUE(shown.ends_with(kShownPrompt)) << describe(shown);
    fifo.fill();  // the reader stops
    t.type("put up.bin\n");
    ASSERT_TRUE(goAhead(t.line, "up.bin"));
    // The heading waits for room.
    const std::string wchan = "/proc/" + std::to_string(t.program().pid()) + "/wchan";
    for (const auto until = Clock::now() + kDeadline; !readFile(wchan).ends_with("pipe_write") && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(readFile(wchan).ends_with("pipe_write")) << readFile(wchan);
    t.program().signal(SIGTERM);
    EXPECT_EQ(t.wait(), 128 + SIGTERM);
    EXPECT_EQ(t.program().err(),
              "'up.bin' was interrupted while it was sent: the Omnigo is still inside the upload, waiting for the rest "
              "of the file, and answers nothing else. On the handheld, quit and restart its transfer program before "
              "the next session; then put the file again (the Omnigo may hold part of it as 'up.bin').\n");
}

// A stderr whose reader lives but no longer reads (a FIFO, a pager that stopped) does
// not hold a signal end at its notice: the end gives up on it after a while and goes on
// to put the line back, and the download's hidden file is gone.
TEST(InterruptNotice, AStderrThatIsNoLongerReadDoesNotHoldTheEnd) {
    StalledFifo fifo;
    Tidelink t({.stderrPath = fifo.path()});
    ASSERT_TRUE(t.startUp());
    t.type("get f\n");
    ASSERT_TRUE(t.line.expect(downloadRequest("f")));
    ASSERT_TRUE(announce(t.line, "f", 3000));
    ASSERT_TRUE(sendBlocks(t.line, patterned(1024, 5)));
    // The hidden file is there, and with it the notice its end would write.
    const auto hidden = [&t] { return t.dir.entries().size() == 1 && t.dir.entries()[0].starts_with(".tidelink-"); };
    for (const auto until = Clock::now() + kDeadline; !hidden() && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(hidden()) << ::testing::PrintToString(t.dir.entries());
    fifo.fill();  // the reader stops
    t.program().signal(SIGTERM);
    EXPECT_EQ(t.wait(), 128 + SIGTERM);
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {}) << "the hidden file is left";
}

// The interrupt keys typed at the prompt end the run as their signals do, and the
// terminal is left as it was, not in the line editor's mode.
TEST(InterruptKey, AtThePromptLeavesTheTerminalAsItWas) {
    const struct {
        const char* key;
        int signal;
    } rows[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(sigabbrev_np(row.signal));
        PseudoTerminal line;
        ScratchDir dir;
        OnATerminal run(line, dir);
        ASSERT_TRUE(run.startUp(line));
        ASSERT_TRUE(editorHasTheTerminal(run));
        run.type(std::string("ls") + row.key);
        EXPECT_EQ(run.wait(), 128 + row.signal);
        EXPECT_EQ(line.drain(), "");
        const termios after = run.console.attributes();
        EXPECT_EQ(after.c_lflag, run.before.c_lflag) << "the terminal was left changed";
        EXPECT_EQ(after.c_iflag, run.before.c_iflag);
        EXPECT_EQ(after.c_oflag, run.before.c_oflag);
    }
}

// A signal sent to the program alone ends it alone: the shell script that started it,
// in the same process group, goes on.
TEST(InterruptAlone, ScriptThatStartedItGoesOn) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        PseudoTerminal line;
        ScratchDir dir;
        OnATerminal run(line, dir, false, {}, {"/bin/sh", "-c", "\"$0\" \"$1\"; echo \"wrapper goes on after $?\""});
        ASSERT_TRUE(run.startUp(line));
        ASSERT_TRUE(editorHasTheTerminal(run));
        std::string children;
        for (const auto until = Clock::now() + kDeadline; children.empty() && Clock::now() < until;)
            children =
                readFile("/proc/" + std::to_string(run.pid()) + "/task/" + std::to_string(run.pid()) + "/children");
        ASSERT_FALSE(children.empty()) << "no program under the shell";
        ASSERT_EQ(kill(std::stoi(children), signal), 0);
        EXPECT_TRUE(run.shows("wrapper goes on after " + std::to_string(128 + signal)));
        EXPECT_EQ(run.wait(), 0);
    }
}

// A "!" shell with job control takes the terminal's foreground into a group of its own;
// a signal that ends the run meanwhile gives it back to the run's group first, so the
// shell that started the run reads its terminal again instead of meeting EIO.
TEST(InterruptFromAShell, TheStarterGetsItsTerminalBack) {
    PseudoTerminal line;
    ScratchDir dir;
    OnATerminal run(line, dir, false, {},
                    {"/bin/sh", "-c", "\"$0\" \"$1\"; echo \"after $?\"; read typed && echo \"starter read $typed\""});
    ASSERT_TRUE(run.startUp(line));
    ASSERT_TRUE(editorHasTheTerminal(run));
    // The nested shell stays, in the background job's wait, until the test ends it.
    run.type("!set -m; sleep 30 & echo $$ $! > nested; kill -TERM $PPID; wait\r");
    ASSERT_TRUE(run.shows("after " + std::to_string(128 + SIGTERM)));
    const pid_t starter = run.pid();  // the wrapper leads the session, in the run's group
    EXPECT_EQ(tcgetpgrp(run.console.master()), starter);
    run.type("hello\r");
    EXPECT_TRUE(run.shows("starter read hello"));
    std::istringstream nested(readFile(dir / "nested"));
    for (pid_t pid = 0; nested >> pid;) kill(pid, SIGKILL);
    EXPECT_EQ(run.wait(), 0);
}

// Under nohup SIGHUP comes ignored, and stays so: a hang-up in the middle of a download
// lets it finish, and the session ends as usual.
TEST(InterruptIgnored, HangUpUnderNohupLetsTheDownloadFinish) {
    const std::string body = patterned(3000, 9);
    PseudoTerminal line;
    ScratchDir dir;
    OnATerminal run(line, dir, true);
    ASSERT_TRUE(run.startUp(line));
    run.type("get NOTES.TXT\r");
    ASSERT_TRUE(line.expect(downloadRequest("NOTES.TXT")));
    ASSERT_TRUE(announce(line, "NOTES.TXT", 3000));
    ASSERT_TRUE(sendBlocks(line, body.substr(0, 1024)));
    ASSERT_TRUE(run.shows("(3000 bytes)\r\n#"));
    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    ASSERT_TRUE(sendBlocks(line, body.substr(1024)));
    ASSERT_TRUE(endFile(line));
    ASSERT_TRUE(line.send("\x00"s));  // no further file
    ASSERT_TRUE(transferEnds(line));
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
