// What tidelink adds for a person on standard error: progress while files go, which
// leaves standard output as it is. (What it says while it waits is in line_e2e_test.cpp.)
#include <filesystem>
#include <thread>

#include "device_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, std::string_view piece) {
    std::size_t seen = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++seen;
    return seen;
}

// Where tidelink's standard error goes, and standard output with it or not.
enum class ErrorTo {
    kPipe,            // both streams on pipes
    kOwnTerminal,     // stderr on a terminal, stdout on a pipe (`| tee log`)
    kSharedTerminal,  // both on one terminal, as at a prompt
};

// One put and one get against omnigo-sim, tidelink's standard error where `to` says,
// TERM as `term` says.
struct Session {
    std::string console;  // standard output after the banner, when it went to a pipe
    std::string err;      // standard error, from the pipe or the terminal (with stdout, when it went there)
};

Session putAndGet(ErrorTo to, const std::string& term = "xterm") {
    ScratchDir root, host;
    fs::create_directories(root / "B" / "geoworks" / "document");
    writeFile(root / "B" / "geoworks" / "document" / "big.bin", std::string(102400, 'g'));
    writeFile(host / "up.bin", std::string(60316, 'p'));
    Program sim({.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--once"}, .cwd = host.path()});
    const std::optional<std::string> port = sim.firstLine();
    EXPECT_TRUE(port.has_value()) << describe(sim.err());
    if (!port) return {};
    PseudoTerminal terminal;
    Program::Options run {.argv = {TIDELINK_BIN, *port, "115200"}, .cwd = host.path()};
    if (to != ErrorTo::kPipe) {
        run.environment = {"TERM=" + term};
        run.stderrPath = terminal.slavePath();
    }
    if (to == ErrorTo::kSharedTerminal) run.stdoutPath = terminal.slavePath();
    Program p(run);
    p.input("put up.bin\nget big.bin\nquit\n");
    p.closeInput();
    EXPECT_EQ(p.wait(), 0) << describe(p.err());
    EXPECT_EQ(sim.wait(), 0) << describe(sim.err());
    Session session;
    session.err = to == ErrorTo::kPipe ? p.err() : terminal.drain();
    if (to == ErrorTo::kSharedTerminal) {
        // Both streams are on the terminal: the marks' own lines are there too.
        EXPECT_NE(session.err.find("Getting file 'big.bin' (102400 bytes)"), std::string::npos)
            << describe(session.err);
    } else {
        EXPECT_TRUE(splitBanner(p.out(), *port, "115200", &session.console));
    }
    EXPECT_EQ(readFile(host / "big.bin"), std::string(102400, 'g'));
    return session;
}

TEST(Progress, StandardOutputIsTheSameWhetherOrNotStandardErrorIsATerminal) {
    const Session plain = putAndGet(ErrorTo::kPipe);
    const Session shown = putAndGet(ErrorTo::kOwnTerminal);
    EXPECT_EQ(plain.err, "") << "nothing is added without a terminal";
    EXPECT_EQ(shown.console, plain.console) << "standard output must not change";
    EXPECT_NE(plain.console.find("as 'up.bin'\n" + std::string(59, '#') + "B:"), std::string::npos) << plain.console;
    EXPECT_NE(plain.console.find("(102400 bytes)\n" + std::string(100, '#') + "\nB:"), std::string::npos)
        << plain.console;
    // Each file's summary, on a line of its own, in the order the files went.
    const auto put = shown.err.find("60316 bytes in ");
    const auto get = shown.err.find("102400 bytes in ");
    ASSERT_NE(put, std::string::npos) << describe(shown.err);
    ASSERT_NE(get, std::string::npos) << describe(shown.err);
    EXPECT_LT(put, get);
    EXPECT_EQ(occurrences(shown.err, "no block sent again\n"), 2u) << describe(shown.err);
    EXPECT_TRUE(shown.err.ends_with("no block sent again\n")) << describe(shown.err);
}

// The status is drawn over the marks' own line, so only where the marks are on the
// same terminal and that takes cursor controls: with stdout elsewhere (the marks would
// come later through the pipe and land on it) and at TERM=dumb there are only the
// summaries, without a control byte; at TERM=xterm on the shared terminal, the status.
TEST(Progress, StatusOnlyBesideTheMarksAndOnlyWhereTheTerminalTakesControls) {
    const struct {
        const char* name;
        ErrorTo to;
        const char* term;
        bool controls;
    } rows[] = {
        {"stdout_on_a_pipe", ErrorTo::kOwnTerminal, "xterm", false},
        {"shared_terminal_dumb", ErrorTo::kSharedTerminal, "dumb", false},
        {"shared_terminal_xterm", ErrorTo::kSharedTerminal, "xterm", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Session s = putAndGet(row.to, row.term);
        EXPECT_EQ(s.err.find('\033') != std::string::npos, row.controls) << describe(s.err);
        if (!row.controls) {
            for (auto at = s.err.find('\r'); at != std::string::npos; at = s.err.find('\r', at + 1))
                EXPECT_EQ(s.err.compare(at, 2, "\r\n"), 0) << "a carriage return alone: " << describe(s.err);
        }
        EXPECT_EQ(occurrences(s.err, "no block sent again"), 2u) << describe(s.err);
    }
}

// A put of several files ends each file's marks line before the next file's heading,
// on standard output and on a shared terminal alike, and leaves no empty line where the
// summary has already ended it; the last file's marks stay open for the prompt.
TEST(Progress, MarksOfEachFileEndBeforeTheNextFilesLine) {
    for (const ErrorTo to : {ErrorTo::kPipe, ErrorTo::kOwnTerminal, ErrorTo::kSharedTerminal}) {
        SCOPED_TRACE(static_cast<int>(to));
        ScratchDir root, host;
        fs::create_directories(root / "B" / "geoworks" / "document");
        writeFile(host / "a.bin", std::string(2000, 'a'));
        writeFile(host / "b.bin", std::string(2000, 'b'));
        Program sim({.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--once"}, .cwd = host.path()});
        const std::optional<std::string> port = sim.firstLine();
        ASSERT_TRUE(port.has_value()) << describe(sim.err());
        PseudoTerminal terminal;
        Program::Options run {.argv = {TIDELINK_BIN, *port}, .cwd = host.path()};
        if (to != ErrorTo::kPipe) {
            run.environment = {"TERM=xterm"};
            run.stderrPath = terminal.slavePath();
        }
        if (to == ErrorTo::kSharedTerminal) run.stdoutPath = terminal.slavePath();
        Program p(run);
        p.input("put *.bin\nquit\n");
        p.closeInput();
        EXPECT_EQ(p.wait(), 0) << describe(p.err());
        EXPECT_EQ(sim.wait(), 0) << describe(sim.err());
        if (to == ErrorTo::kSharedTerminal) {
            const std::string screen = terminal.drain();
            // The summary, on its own line after the marks, ends it (the pty adds no CR).
            EXPECT_NE(screen.find("no block sent again\nPutting file 'b.bin'"), std::string::npos) << describe(screen);
        } else {
            std::string console;
            ASSERT_TRUE(splitBanner(p.out(), *port, "19200", &console));
            EXPECT_NE(console.find("as 'a.bin'\n##\nPutting file 'b.bin'"), std::string::npos) << describe(console);
            EXPECT_NE(console.find("as 'b.bin'\n##B:"), std::string::npos) << describe(console);
        }
    }
}

}  // namespace
}  // namespace e2e
