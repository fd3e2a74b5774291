// The launcher itself: what a child gets from it, what comes back, and what happens
// when the child goes wrong. Every other test relies on these.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <stdexcept>

#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/program.h"
#include "testkit/pty.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// Fields of /proc/self/status and /proc/self/stat, as the child's shell sees them.
std::string field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return "";
}

TEST(Process, StartsTheChildInASessionOfItsOwnWithDefaultSignals) {
    // What the caller has set up must not reach the child: an ignored and a blocked
    // signal, and its current folder.
    struct sigaction ignore {
    }, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &before);
    sigset_t usr1, mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &mask);

    const ScratchDir dir;
    const struct {
        bool ignoreFileSizeSignal;
        std::vector<int> ignoredSignals;
        const char* ignored;  // SigIgn: SIGXFSZ is signal 25, bit 24; SIGHUP is bit 0
    } rows[] = {{true, {}, "0000000001000000"}, {false, {}, "0000000000000000"}, {false, {SIGHUP}, "0000000000000001"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ignored);
        Process p(
            {.argv = {"sh", "-c", "pwd; ulimit -f; ulimit -c; read line; echo \"$line\"; exec cat /proc/self/status"},
             .cwd = dir.path(),
             .fileSizeLimit = 8192,
             .ignoreFileSizeSignal = row.ignoreFileSizeSignal,
             .ignoredSignals = row.ignoredSignals});
        ASSERT_TRUE(p.write("typed\n"));
        p.closeInput();
        const Exit exit = p.wait();
        ASSERT_TRUE(exit.ended);
        EXPECT_EQ(exit.status, 0) << p.err();
        const std::string out = p.out();
        // 16 blocks of 512 bytes, no core file
        EXPECT_TRUE(out.starts_with(dir.path().string() + "\n16\n0\ntyped\n")) << out;
        EXPECT_EQ(field(out, "SigIgn"), row.ignored);
        EXPECT_EQ(field(out, "SigBlk"), "0000000000000000");
        EXPECT_EQ(field(out, "Pid"), std::to_string(p.pid()));
        EXPECT_EQ(field(out, "NSsid"), std::to_string(p.pid())) << "not the leader of a session of its own";
    }

    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGINT, &before, nullptr);
}

// Output on pipes is read as it comes, so a child that writes more than a pipe holds
// does not block, and all of it is there once the child has ended; files work too.
TEST(Process, KeepsAllTheOutputOfItsStreams) {
    const ScratchDir dir;
    const std::string script = "head -c 1048576 /dev/zero; echo oops >&2; cat";
    Process piped({.argv = {"sh", "-c", script}});
    piped.write("and the rest");
    piped.closeInput();
    ASSERT_TRUE(piped.wait().ended);
    EXPECT_EQ(piped.out(), std::string(1 << 20, '\0') + "and the rest");
    EXPECT_EQ(piped.err(), "oops\n");

    writeFile(dir / "in", "from a file");
    Process filed({.argv = {"sh", "-c", script},
                   .stdinPath = (dir / "in").string(),
                   .stdoutPath = (dir / "both").string(),
                   .stderrPath = (dir / "both").string()});
    ASSERT_TRUE(filed.wait().ended);
    EXPECT_EQ(readFile(dir / "both"), std::string(1 << 20, '\0') + "oops\nfrom a file");
}

// A child that neither reads its input nor ends: the write and the wait give up at
// their deadlines, and the child is killed.
TEST(Process, EveryWaitEndsAtItsDeadline) {
    Process p({.argv = {"sleep", "30"}});
    const auto started = Clock::now();
    EXPECT_FALSE(p.write(std::string(1 << 20, 'x'), 100ms)) << "more than a pipe holds";
    EXPECT_FALSE(p.waitForOutput("never", 100ms));
    const Exit exit = p.wait(100ms);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_FALSE(exit.ended);
    EXPECT_EQ(exit.status, 128 + SIGKILL);
    EXPECT_FALSE(p.running());
}

// The environment: the parent's, with the given entries in place of its own, bytes
// beyond ASCII and control bytes as they are. The console on a terminal: stdin and
// stdout are that terminal and it is the controlling one (/dev/tty opens), while
// standard error stays on its pipe.
TEST(Process, GivesTheChildAnEnvironmentAndATerminal) {
    const std::string value = "caf\xc3\xa9 caf\xe9 \x01\x1b";
    setenv("TESTKIT_KEPT", "from the parent", 1);
    Process env({.argv = {"sh", "-c", "printf '%s|%s|%s' \"$TERM\" \"$TESTKIT_VALUE\" \"$TESTKIT_KEPT\""},
                 .environment = {"TERM=xterm", "TESTKIT_VALUE=" + value}});
    EXPECT_EQ(env.wait(), 0);
    EXPECT_EQ(env.out(), "xterm|" + value + "|from the parent");
    unsetenv("TESTKIT_KEPT");

    PseudoTerminal console;
    Process onTerminal({.argv = {"sh", "-c",
                                 "read line; test -t 0 && test -t 1 && : </dev/tty && echo \"got $line\"; "
                                 "echo err >&2"},
                        .terminal = console.slavePath()});
    ASSERT_TRUE(console.send("typed\n"));
    EXPECT_EQ(onTerminal.wait(), 0) << onTerminal.err();
    EXPECT_EQ(console.read(9, 1s), "got typed") << "the terminal is not its console and controlling terminal";
    EXPECT_EQ(onTerminal.err(), "err\n");
    EXPECT_EQ(onTerminal.out(), "");
}

TEST(Process, TellsWhyAProgramCannotStart) {
    const ScratchDir dir;
    EXPECT_THROW(Process({.argv = {(dir / "missing").string()}}), std::runtime_error);
    try {
        Process({.argv = {"true"}, .cwd = dir / "missing"});
        ADD_FAILURE() << "started in a folder that is not there";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    try {
        Process({.argv = {"true"}, .terminal = (dir / "no-tty").string()});
        ADD_FAILURE() << "started on a terminal that is not there";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open the terminal"), std::string::npos) << e.what();
    }
    // A terminal is the console's input and output: a file beside it for either would be
    // lost without a word.
    EXPECT_THROW(Process({.argv = {"true"}, .stdinPath = "/dev/null", .terminal = "/dev/null"}), std::runtime_error);
    EXPECT_THROW(Process({.argv = {"true"}, .stdoutPath = (dir / "out").string(), .terminal = "/dev/null"}),
                 std::runtime_error);
}

// A sanitizer's report on the child's stderr fails the test, whatever else the test
// checked, and the failure shows the report. Other messages do not.
TEST(Program, FailsTheTestOnASanitizerReport) {
    const std::string reports[] = {
        "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
        "==4711==ERROR: LeakSanitizer: detected memory leaks",
        "src/transfer/transfer.cpp:120:9: runtime error: signed integer overflow",
    };
    for (const std::string& report : reports) {
        EXPECT_NONFATAL_FAILURE(
            {
                Program p({.argv = {"sh", "-c", "echo \"$0\" >&2; exit 1", report}});
                EXPECT_EQ(p.wait(), 1);
            },
            report);
    }
    Program quiet({.argv = {"sh", "-c", "echo \"Couldn't open port!\" >&2; exit 1"}});
    EXPECT_EQ(quiet.wait(), 1);
}

}  // namespace
}  // namespace testkit
