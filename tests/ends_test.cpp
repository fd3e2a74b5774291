// Every way a run ends, and what it leaves on the line. A pseudo-terminal keeps the
// settings the program made, raw and without echo, so that what the far end sends after
// the end comes back to no one (a bridge such as socat holds the master open after the
// program has gone); nothing else reaches the line once the run is over. The trace holds
// every byte of the line up to the last, and says how the run ended.
#include <signal.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

#include "device_harness.h"
#include "testkit/trace_file.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// One way for a run to end.
struct EndRow {
    std::string name;
    // Plays the run up to its end: what is typed, the device's side, a signal.
    std::function<::testing::AssertionResult(Tidelink&)> play;
    int status;                   // the exit status; 128 + the signal for a signal
    std::string batch = "";       // commands for -b FILE; empty: typed on standard input
    bool lineRemains = true;      // false: the device hung up, and the master is gone
    std::string stdoutPath = "";  // standard output to this file, not a pipe
};

// The file the rows' uploads put.
const std::string kUpload = patterned(3000, 5);

// Where a signal finds the run.
struct Phase {
    const char* name;
    std::function<::testing::AssertionResult(Tidelink&)> reach;
};

const Phase kPhases[] = {
    {"in_the_first_contact", [](Tidelink& t) { return t.line.expect(kEbon); }},
    {"at_the_prompt",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         if (!t.program().waitForOutput(kShownPrompt)) return ::testing::AssertionFailure() << "no prompt";
         return ::testing::AssertionSuccess();
     }},
    {"mid_download",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("get f\n");
         if (auto r = t.line.expect(downloadRequest("f")); !r) return r;
         if (auto r = announce(t.line, "f", 3000); !r) return r;
         if (auto r = t.line.send(block(std::string(1024, 'd'))); !r) return r;
         if (auto r = t.line.expect("\xff"); !r) return r;
         if (!t.program().waitForOutput("#")) return ::testing::AssertionFailure() << "no mark";
         return ::testing::AssertionSuccess();
     }},
    {"mid_upload",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("put up.bin\n");
         if (auto r = goAhead(t.line, "up.bin"); !r) return r;
         return t.line.expect(le32(3000) + block(kUpload.substr(0, 1024)));
     }},
    // The reply came with bytes behind it in one read: they wait in the host, read from
    // the line but not yet taken, and the trace holds them too.
    {"at_the_prompt_with_bytes_read_behind_it",
     [](Tidelink& t) {
         if (auto r = t.exchange(kEbon, "ok"); !r) return r;
         if (auto r = t.line.expect(kStartDir); !r) return r;
         if (auto r = t.line.send(kPrompt + ";caf\xc3\xa9\xe9\x01;"); !r) return r;
         if (!t.program().waitForOutput(kShownPrompt)) return ::testing::AssertionFailure() << "no prompt";
         return ::testing::AssertionSuccess();
     }},
};

// The ends that come of what the run is told or meets; the signals' rows are made
// below, one for each signal and phase.
const EndRow kRunEnds[] = {
    {"quit",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("quit\n");
         return t.shutDown();
     },
     0},
    {"end_of_input",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.endInput();
         return t.shutDown();
     },
     0},
    // The answer to the disconnect is not needed: a device that hangs up on it ends
    // the run as well as one that answers.
    {"hang_up_after_the_disconnect",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.endInput();
         if (auto r = t.line.expect(kDisconnect); !r) return r;
         t.line.hangUp();
         return ::testing::AssertionSuccess();
     },
     0, "", false},
    // The session goes on to its end when standard output fails; the trace too.
    {"stdout_fails",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("ls\n");
         t.endInput();
         if (auto r = t.exchange(kList, "a listing"); !r) return r;
         if (auto r = t.line.expect(kDisconnect); !r) return r;
         return t.line.send("bye");
     },
     1, "", true, "/dev/full"},
    {"batch_stop_at_a_failed_get",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         if (auto r = refuseGet(t.line, "X"); !r) return r;
         if (auto r = transferEnds(t); !r) return r;
         if (auto r = t.line.expect(kDisconnect); !r) return r;
         return t.line.send("bye");
     },
     1, "get X\nls\n"},
    // A file that cannot be kept is drained, and the batch stops after the get.
    {"batch_stop_at_a_file_not_kept",
     [](Tidelink& t) {
         writeFile(t.dir / "ro.txt", "keep me");
         if (::chmod((t.dir / "ro.txt").c_str(), 0444) != 0) return ::testing::AssertionFailure() << "chmod";
         if (auto r = t.startUp(); !r) return r;
         if (auto r = sendDownload(t.line, "ro.txt", "ro.txt", "new"); !r) return r;
         if (auto r = transferEnds(t); !r) return r;
         if (auto r = t.line.expect(kDisconnect); !r) return r;
         return t.line.send("bye");
     },
     1, "get ro.txt\nls\n"},
    {"fatal_unknown_verdict",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("put up.bin\n");
         if (auto r = goAhead(t.line, "up.bin"); !r) return r;
         if (auto r = t.line.expect(le32(3000) + block(kUpload.substr(0, 1024))); !r) return r;
         return t.line.send("\x02");
     },
     1},
    {"fatal_line_lost",
     [](Tidelink& t) {
         if (auto r = t.startUp(); !r) return r;
         t.type("ls\n");
         if (auto r = t.line.expect(kList); !r) return r;
         t.line.hangUp();
         return ::testing::AssertionSuccess();
     },
     1, "", false},
};

std::vector<EndRow> endRows() {
    std::vector<EndRow> rows(std::begin(kRunEnds), std::end(kRunEnds));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1}) {
        for (const Phase& phase : kPhases) {
            rows.push_back({std::string(sigabbrev_np(signal)) + "_" + phase.name,
                            [signal, reach = phase.reach](Tidelink& t) {
                                if (auto r = reach(t); !r) return r;
                                t.program().signal(signal);
                                return ::testing::AssertionSuccess();
                            },
                            128 + signal});
        }
    }
    return rows;
}

// The trace read back against the device's transcript: its header, then every byte the
// program wrote and every byte it took, in each direction, up to the last one; a run
// that a signal or a fatal error ended says so as its last item.
void expectTraceHoldsTheLine(const EndRow& row, const std::filesystem::path& path, const PseudoTerminal& line,
                             const std::string& err) {
    EXPECT_TRUE(readFile(path).starts_with("# tidelink ")) << "no header";
    const std::vector<TraceItem> items = readTrace(path);
    std::string toDevice;
    std::string fromDevice;
    for (const TraceItem& item : items) {
        std::string& way = item.way == "->" ? toDevice : fromDevice;
        if (item.way == "**" || item.hex.empty()) continue;
        way += (way.empty() ? "" : " ") + item.hex;
    }
    EXPECT_EQ(toDevice, hex(line.readSoFar())) << "the bytes to the Omnigo";
    EXPECT_EQ(fromDevice, hex(line.sentSoFar())) << "the bytes from the Omnigo";
    if (row.status < 128 && (row.status == 0 || !row.batch.empty() || !row.stdoutPath.empty())) return;
    ASSERT_FALSE(items.empty());
    std::string last =
        row.status >= 128 ? "SIG" + std::string(sigabbrev_np(row.status - 128)) + ": the run ends here" : err;
    if (row.status < 128) {
        last.erase(last.find_last_not_of('\n') + 1);
        last.erase(0, last.rfind('\n') + 1);
    }
    EXPECT_EQ(items.back(), (TraceItem {"**", last, ""}));
}

class Ends : public ::testing::TestWithParam<EndRow> {};

TEST_P(Ends, LeaveThePseudoTerminalRawWithNothingEchoedAndTheTraceWhole) {
    const EndRow& row = GetParam();
    ScratchDir files;
    Tidelink::Options options;  // the pty starts cooked and echoing, as a new one is
    options.args = {"--trace", (files / "line.trace").string()};
    options.stdoutPath = row.stdoutPath;
    if (!row.batch.empty()) {
        writeFile(files / "cmds", row.batch);
        options.args.insert(options.args.end(), {"-b", (files / "cmds").string()});
    }
    Tidelink t(options);
    writeFile(t.dir / "up.bin", kUpload);
    ASSERT_TRUE(row.play(t));
    EXPECT_EQ(t.wait(), row.status) << describe(t.program().err());
    if (row.lineRemains) {
        EXPECT_EQ(t.line.drain(), "") << "nothing may reach the line after the end";
    }
    expectTraceHoldsTheLine(row, files / "line.trace", t.line, t.program().err());
    if (!row.lineRemains) return;

    const termios after = t.line.attributes();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u) << "the line was left cooked";
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    // The far end goes on sending; none of it may come back.
    ASSERT_TRUE(
        t.line.send("late bytes;\r\n\x1b"
                    "EX caf\xc3\xa9 \xe9\x00\x04"s));
    EXPECT_EQ(t.line.read(1, 300ms), "") << "the line echoes after the end";
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, Ends, ::testing::ValuesIn(endRows()), RowName {});

// A line lost in the middle of a transfer ends the run as a fatal error, and what was
// cut short is named after the message, as a signal end names it: the download that
// was not saved (its hidden file gone, the older file unchanged), the upload the
// handheld is still inside.
TEST(FatalEnd, NamesWhatTheLostLineCutShort) {
    const char* const kLostIn = "\nThe connection to the Omnigo was lost (";
    const struct {
        const char* name;
        int phase;  // in kPhases
        std::string said;
    } rows[] = {
        {"mid_download", 2,
         "'f' was not saved: the download was interrupted; the older file of that name is unchanged.\n"},
        {"mid_upload", 3,
         "'up.bin' was interrupted while it was sent: the Omnigo is still inside the upload, waiting for the rest of "
         "the file, and answers nothing else. On the handheld, quit and restart its transfer program before the next "
         "session; then put the file again (the Omnigo may hold part of it as 'up.bin').\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Tidelink t;
        writeFile(t.dir / "up.bin", kUpload);
        writeFile(t.dir / "f", "old f");
        ASSERT_TRUE(kPhases[row.phase].reach(t));
        t.line.hangUp();
        EXPECT_EQ(t.wait(), 1);
        // The hang-up meets the program in a read or in a write, as the exchange stands
        // when it comes; either names it as the far end closing.
        const std::string err = t.program().err();
        const std::string call = err.starts_with(kLostIn + "write: "s) ? "write: " : "read: ";
        EXPECT_EQ(err, kLostIn + call + "the other end closed the line).\n" + row.said);
        EXPECT_EQ(t.dir.entries(), (std::vector<std::string> {"f", "up.bin"}));
        EXPECT_EQ(readFile(t.dir / "f"), "old f");
    }
}

}  // namespace
}  // namespace e2e
