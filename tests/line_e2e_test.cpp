// The serial line as tidelink sets it up and uses it: raw 8N1 at the rate asked for,
// every way a port can fail to open, and what tidelink says while it waits on the
// line: the hint when the first reply does not come, the notice when an exchange
// stalls. Against a device scripted on a pty.
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "device_harness.h"
#include "testkit/trace_file.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// ---- Waiting -------------------------------------------------------------------

// Bytes a wrong rate might give: UTF-8, Latin-1, control bytes and 0x00, no ";".
const std::string kNoise = "caf\xc3\xa9 \xe9t\xe9\x00\x1b[2J\r\n\xff\x7f"s;

struct WaitRow {
    const char* name;
    // Brings the session to where the device goes silent.
    std::function<::testing::AssertionResult(Tidelink&)> toSilence;
    std::chrono::milliseconds after;  // how long the silence lasts before it is told
    std::vector<std::string> says;    // pieces of what standard error then says; "{port}" is the port
    // The device answers after all, and the session ends.
    std::function<::testing::AssertionResult(Tidelink&)> rest;
    std::string console;  // standard output after the banner
};

class Waiting : public ::testing::TestWithParam<WaitRow> {};

// The hint or notice comes once, on standard error although that is a pipe here, after
// the silence and not before; nothing goes on the line meanwhile, and when the device
// answers, the session goes on as if nothing had happened.
TEST_P(Waiting, IsToldOnceOnStandardErrorAndTheSessionGoesOn) {
    const WaitRow& row = GetParam();
    Tidelink t;
    ASSERT_TRUE(row.toSilence(t));
    const auto silent = Clock::now();
    ASSERT_TRUE(t.program().waitForError("Ctrl-C", row.after + kDeadline)) << describe(t.program().err());
    EXPECT_GE(Clock::now() - silent, row.after - 500ms) << "told too soon";
    const std::string told = t.program().err();
    EXPECT_FALSE(told.starts_with("\n")) << "on two pipes nothing shares the marks' line: no empty line first";
    for (std::string piece : row.says) {
        if (piece == "{port}") piece = t.port();
        EXPECT_NE(told.find(piece), std::string::npos) << piece << " in:\n" << told;
    }
    // Still silent: the wait goes on without a second word.
    std::this_thread::sleep_until(silent + row.after + 2s);
    EXPECT_EQ(t.line.drain(), "") << "nothing went on the line while it waited";
    ASSERT_TRUE(row.rest(t));
    EXPECT_EQ(t.console(), row.console);
    EXPECT_EQ(t.program().err(), told) << "told once";
}

const std::vector<std::string> kStallSays = {"Nothing from the Omnigo for 10 seconds", "still on", "Ctrl-C gives up"};

std::vector<std::string> stallSays(std::string awaited) {
    std::vector<std::string> says = kStallSays;
    says.push_back("while waiting for " + awaited + ":");
    return says;
}

const WaitRow kWaitRows[] = {
    {"silence_at_first_contact",
     [](Tidelink& t) { return t.line.expect(kEbon); },
     3000ms,
     {"transfer program", "{port}", "tidelink --list", "19200 bit/s", "null-modem cable", "Ctrl-C gives up"},
     [](Tidelink& t) {
         if (auto r = t.line.send("EBON ok;"); !r) return r;
         if (auto r = t.exchange(kStartDir, kPrompt); !r) return r;
         t.type("ls\n");
         t.endInput();
         if (auto r = t.exchange(kList, "a.txt b.txt"); !r) return r;
         return t.shutDown();
     },
     kShownPrompt + "a.txt b.txt " + kBye},
    {"noise_at_first_contact",
     [](Tidelink& t) {
         if (auto r = t.line.expect(kEbon); !r) return r;
         return t.line.send(kNoise);
     },
     3000ms,
     {std::to_string(kNoise.size()) + " bytes came but no reply", "wrong rate", "{port}", "19200 bit/s",
      "another program", "Ctrl-C gives up"},
     [](Tidelink& t) {
         // The reply ends at last; the noise in it is not shown.
         if (auto r = t.line.send(";"); !r) return r;
         if (auto r = t.exchange(kStartDir, kPrompt); !r) return r;
         t.endInput();
         return t.shutDown();
     },
     kShownPrompt + kBye},
    {"stall_in_a_reply",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("ls\n");
         t.endInput();
         if (auto r = t.line.expect(kList); !r) return r;
         return t.line.send("a.txt");
     },
     10000ms, stallSays("its reply"),
     [](Tidelink& t) {
         if (auto r = t.line.send(" b.txt;"); !r) return r;
         return t.shutDown();
     },
     kShownPrompt + "a.txt b.txt " + kBye},
    {"stall_in_a_download_block",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("get f\n");
         t.endInput();
         if (auto r = t.line.expect(downloadRequest("f")); !r) return r;
         if (auto r = announce(t.line, "f", 5); !r) return r;
         return t.line.send(block("hello").substr(0, 3));
     },
     10000ms, stallSays("a block of the file or its end"),
     [](Tidelink& t) {
         if (auto r = t.line.send(block("hello").substr(3)); !r) return r;
         if (auto r = t.line.expect("\xff"); !r) return r;
         if (auto r = t.line.send(le16(0) + "\x00"s); !r) return r;  // end word, then no more files
         if (auto r = t.line.expect("\x00"s); !r) return r;
         if (auto r = afterTransfer(t); !r) return r;
         if (readFile(t.dir / "f") != "hello") return ::testing::AssertionFailure() << "f holds the wrong bytes";
         return ::testing::AssertionSuccess();
     },
     kShownPrompt + "Getting file 'f' (5 bytes)\n#\n" + kShownCwd + kBye},
    {"stall_in_an_upload_verdict",
     [](Tidelink& t) {
         writeFile(t.dir / "up.bin", "put me");
         if (auto r = t.startUp(); !r) return r;
         t.type("put up.bin\n");
         t.endInput();
         if (auto r = goAhead(t.line, "up.bin"); !r) return r;
         return t.line.expect(le32(6) + block("put me"));
     },
     10000ms, stallSays("its verdict on the block just sent"),
     [](Tidelink& t) {
         if (auto r = t.line.send("\xff"); !r) return r;
         if (auto r = endUpload(t.line); !r) return r;
         return afterTransfer(t);
     },
     kShownPrompt + "Putting file 'up.bin' (6 bytes) as 'up.bin'\n#" + kShownCwd + kBye},
};

INSTANTIATE_TEST_SUITE_P(Line, Waiting, ::testing::ValuesIn(kWaitRows), RowName {});

// A far end that stops reading (a bridge, a pty's master) fills the line: the notice
// says that the line takes no more, not that the Omnigo is silent, and once the far end
// reads again the upload goes on as if nothing had happened.
TEST(Waiting, AWriteTheLineDoesNotTakeIsToldOnce) {
    const std::string body = patterned(256 * 1024, 11);
    Tidelink t;
    writeFile(t.dir / "big.bin", body);
    ASSERT_TRUE(t.startUp());
    t.type("put big.bin\n");
    t.endInput();
    ASSERT_TRUE(t.line.expect(uploadRequest("big.bin")));
    // The go-ahead and every verdict at once; then nothing is read for a while.
    ASSERT_TRUE(t.line.send("\xff" + std::string(body.size() / 1024, '\xff')));
    const auto stopped = Clock::now();
    // The notice is due 10 s after the last byte the line took. Under load the kernel
    // moves what the program wrote on to the master late, and that gives room again:
    // the wait runs from the last time the master's queue grew, never from earlier.
    auto grew = stopped;
    for (int queued = -1; t.program().err().find("Ctrl-C") == std::string::npos;) {
        int now = 0;
        ASSERT_EQ(::ioctl(t.line.master(), FIONREAD, &now), 0);
        if (now != queued) {
            queued = now;
            grew = Clock::now();
        }
        ASSERT_LT(Clock::now(), grew + 10000ms + kDeadline) << describe(t.program().err());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(Clock::now() - stopped, 10000ms - 500ms) << "told too soon";
    const std::string told = t.program().err();
    EXPECT_EQ(told,
              "The line has taken no byte for 10 seconds of what goes to the Omnigo: is whatever holds its other "
              "end (a bridge, a pseudo-terminal's master) still reading? Still waiting to send (Ctrl-C gives up).\n");
    std::string sent = le32(static_cast<std::uint32_t>(body.size()));
    for (std::size_t at = 0; at < body.size(); at += 1024) sent += block(body.substr(at, 1024));
    ASSERT_TRUE(t.line.expect(sent));
    ASSERT_TRUE(endUpload(t.line));
    ASSERT_TRUE(afterTransfer(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'big.bin' (262144 bytes) as 'big.bin'\n" +
                               std::string(256, '#') + kShownCwd + kBye);
    EXPECT_EQ(t.program().err(), told) << "told once";
}

// On a terminal that shows the marks and standard error together, a stall in a
// download leaves the status beside the marks with the file as it stands (one block of
// three: 34%, though the last redraw before it showed 0%) and "stalled" in place of a
// rate gone stale, and the notice begins a line of its own below them.
TEST(Waiting, AStallBesideTheMarksRedrawsTheStatusAndBeginsALine) {
    PseudoTerminal line;
    PseudoTerminal screen;
    ScratchDir dir;
    Program p({.argv = {TIDELINK_BIN, line.slavePath()},
               .cwd = dir.path(),
               .environment = {"TERM=xterm"},
               .stdoutPath = screen.slavePath(),
               .stderrPath = screen.slavePath()});
    p.input("get f\nquit\n");
    ASSERT_TRUE(line.expect(kEbon));
    ASSERT_TRUE(line.send("ok;"));
    ASSERT_TRUE(line.expect(kStartDir));
    ASSERT_TRUE(line.send(kPrompt + ";"));
    ASSERT_TRUE(line.expect(downloadRequest("f")));
    const std::string body = patterned(3000, 4);
    ASSERT_TRUE(announce(line, "f", 3000));
    ASSERT_TRUE(line.send(block(body.substr(0, 1024))));
    ASSERT_TRUE(line.expect("\xff"));
    std::string shown;
    for (const auto until = Clock::now() + 10s + kDeadline; shown.find("Ctrl-C gives up") == std::string::npos;) {
        ASSERT_LT(Clock::now(), until) << describe(shown);
        shown += screen.read(4096, 100ms);
    }
    const std::string before = shown.substr(0, shown.find("Nothing from the Omnigo"));
    const auto lastStatus = before.rfind("\0337");
    ASSERT_NE(lastStatus, std::string::npos) << describe(before);
    EXPECT_NE(before.find("34%", lastStatus), std::string::npos) << describe(before.substr(lastStatus));
    EXPECT_NE(before.find("stalled", lastStatus), std::string::npos)
        << "says the line is stalled: " << describe(before.substr(lastStatus));
    EXPECT_EQ(before[lastStatus - 1], '#') << "drawn beside the mark: " << describe(before);
    EXPECT_TRUE(before.ends_with("\0338\n")) << "the notice begins a line below it: " << describe(before);
    ASSERT_TRUE(sendBlocks(line, body.substr(1024)));
    ASSERT_TRUE(endFile(line));
    ASSERT_TRUE(line.send("\x00"s));  // no more files
    ASSERT_TRUE(transferEnds(line));
    ASSERT_TRUE(line.expect(kDisconnect));
    ASSERT_TRUE(line.send("bye"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(readFile(dir / "f"), body);
}

// A program that had the port open before (cat, screen) takes some of the handheld's
// bytes: the hint still comes on time, whatever the reads find, and names it.
TEST(Waiting, AnotherReaderIsNamedInTheHintOnTime) {
    Tidelink t;
    Program cat({.argv = {"cat"}, .stdinPath = t.port(), .stdoutPath = "/dev/null"});
    ASSERT_TRUE(t.line.expect(kEbon));
    const auto sent = Clock::now();
    // Bytes without a reply end, some of which cat takes, until the hint has come.
    while (t.program().err().find("Ctrl-C") == std::string::npos && Clock::now() < sent + 3000ms + kDeadline) {
        ASSERT_TRUE(t.line.send("noise "));
        std::this_thread::sleep_for(20ms);
    }
    const auto told = Clock::now() - sent;
    EXPECT_GE(told, 2900ms) << "told too soon";
    EXPECT_LE(told, 4500ms) << "told late";
    const std::string hint = t.program().err();
    EXPECT_NE(hint.find(" open as well and may take the Omnigo's bytes: "), std::string::npos) << hint;
    EXPECT_NE(hint.find(std::to_string(cat.pid()) + " (cat)"), std::string::npos) << hint;
    EXPECT_EQ(hint.find(std::to_string(t.program().pid()) + " ("), std::string::npos) << "not itself: " << hint;
    cat.stop();
    ASSERT_TRUE(t.line.send(";"));
    ASSERT_TRUE(t.exchange(kStartDir, kPrompt));
    t.endInput();
    ASSERT_TRUE(t.shutDown());
}

// ---- The first contact's end ----------------------------------------------------

// After the first reply the start goes on once the line has been quiet a moment: on a
// quiet line well before the cap of 2 s, and on a line where bytes still come (a
// bridge's buffer, a handheld still answering) only after them, so that none of them
// is read as the reply to the start folder's command. What waited on the line before
// the open is gone: the first reply is the handheld's alone.
TEST(FirstContact, GoesOnOnceTheLineIsQuietAndDropsWhatCameBefore) {
    const struct {
        const char* name;
        std::string waiting;                 // on the line before the open, no ";"
        std::chrono::milliseconds noiseFor;  // bytes with ";" after the first reply, this long
    } rows[] = {
        {"a quiet line", "", 0ms},
        {"noise queued before the open", "noise from before", 0ms},
        {"late bytes for 0.8 s", "", 800ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Tidelink t({.args = {"--trace", "line.trace"}, .waiting = row.waiting});
        ASSERT_TRUE(t.line.expect(kEbon));
        ASSERT_TRUE(t.line.send("EBON ok;"));
        const auto replied = Clock::now();
        for (auto next = replied; next < replied + row.noiseFor; next += 1ms) {
            std::this_thread::sleep_until(next);
            ASSERT_TRUE(t.line.send("x;"));
        }
        ASSERT_TRUE(t.exchange(kStartDir, kPrompt));
        const auto goneOn = Clock::now() - replied;
        t.endInput();
        ASSERT_TRUE(t.shutDown());
        EXPECT_EQ(t.console(), kShownPrompt + kBye);
        if (row.noiseFor == 0ms) {
            EXPECT_LT(goneOn, 1000ms) << "the start waits out the cap on a quiet line";
        }
        const std::vector<TraceItem> items = readTrace(t.dir / "line.trace");
        ASSERT_GE(items.size(), 2U);
        EXPECT_EQ(items[1], (TraceItem {"<-", "reply \"EBON ok\"", hex("EBON ok;")}));
    }
}

}  // namespace
}  // namespace e2e
