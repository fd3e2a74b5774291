// A whole session over a scripted device, start-up to shut-down: the first prompt,
// the ways a session ends, the port held while it runs, and console streams that
// are closed or cannot be written.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "device_harness.h"

namespace e2e {
namespace {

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
        ASSERT_TRUE(sendDownload(t.line, "NOTES.TXT", "NOTES.TXT", "abc"));
        ASSERT_TRUE(transferEnds(t));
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

// Standard output on a terminal that goes away before the disconnect: the terminal
// takes a line at a time, so the line fails inside its own write and the flush after it
// has nothing left and works. The failure is still told, and the exit status is 1.
TEST(Session, StdoutFailedInALineWriteIsToldThoughTheFlushWorks) {
    PseudoTerminal out;
    Tidelink::Options options;
    options.stdoutPath = out.slavePath();
    Tidelink t(options);
    ASSERT_TRUE(t.startUp());
    std::string shown;
    for (const auto until = Clock::now() + kDeadline; !shown.ends_with(kShownPrompt);) {
        ASSERT_LT(Clock::now(), until) << "no prompt on the terminal: " << describe(shown);
        shown += out.read(1, std::chrono::milliseconds(20));
    }
    out.hangUp();
    t.endInput();
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    // Not Program::wait(): on a failure it would read the terminal to show stdout.
    const Exit end = t.program().Program::wait();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(t.program().err(),
              "tidelink: could not write to standard output; what it shows is incomplete, and the "
              "exit status will be 1.\n");
}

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

}  // namespace
}  // namespace e2e
