// `--trace FILE`, read back item by item: every step of a session, and where the trace
// may go and where not. Against a device scripted on a pty.

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <sys/sysmacros.h>
#include <thread>

#include "device_harness.h"
#include "testkit/fifo.h"
#include "testkit/trace_file.h"

namespace e2e {
namespace {

// One session with a command, a get whose block is rejected once, after a stray byte,
// and a put whose block the device rejects once: each step shows in the trace as
// what it is, with every byte of it. The line, stdout and stderr are what they are
// without a trace.
TEST(Trace, EveryStepOfAGetWithARejectedBlockAndAPutIsReadBack) {
    Tidelink t({.args = {"--trace", "line.trace"}});
    const std::string upload = "\x01\x02\x03xyz";
    writeFile(t.dir / "up.bin", upload);
    const std::string odd = "caf\xc3\xa9 \xe9\r\n\x01";  // UTF-8, Latin-1, control bytes
    ASSERT_TRUE(t.startUp());
    t.type("ren a b\nget f\nput up.bin\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(renCommand("a", "b"), odd));

    ASSERT_TRUE(t.line.expect(downloadRequest("f")));
    ASSERT_TRUE(announce(t.line, "f", 5));
    ASSERT_TRUE(t.line.send("\x55"));
    ASSERT_TRUE(t.line.expect("\x01"));
    ASSERT_TRUE(t.line.send(block("hello", 1)));
    ASSERT_TRUE(t.line.expect("\x01"));
    ASSERT_TRUE(t.line.send(block("hello")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(t.line.send("\x00"s));  // no further file
    ASSERT_TRUE(transferEnds(t));

    ASSERT_TRUE(goAhead(t.line, "up.bin"));
    ASSERT_TRUE(t.line.expect(le32(6) + block(upload)));
    ASSERT_TRUE(t.line.send("\x01"));
    ASSERT_TRUE(t.line.expect(block(upload)));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(endUpload(t.line));
    ASSERT_TRUE(afterTransfer(t));  // the device answers "bye"

    EXPECT_EQ(t.console(), kShownPrompt + odd + " Getting file 'f' (5 bytes)\nx#\n" + kShownCwd +
                               "Putting file 'up.bin' (6 bytes) as 'up.bin'\nx#" + kShownCwd + kBye);
    EXPECT_EQ(t.program().err(), "");
    EXPECT_EQ(readFile(t.dir / "f"), "hello");

    const std::string good = crcText("hello");
    const std::string up = crcText(upload);
    const std::vector<TraceItem> expected = {
        {"->", "command EBON", hex(kEbon)},
        {"<-", "reply \"EBON ok\"", hex("EBON ok;")},
        {"->", "command CD \"B:\\geoworks\\document\"", hex(kStartDir)},
        {"<-", "reply \"" + kPrompt + "\"", hex(kPrompt + ";")},
        {"->", "command MV \"a\" \"b\"", hex(renCommand("a", "b"))},
        {"<-", "reply \"caf\\xc3\\xa9 \\xe9\\r\\n\\x01\"", hex(odd + ";")},
        // get
        {"->", "command EBOFF", hex(kEboff)},
        {"->", "transfer request: download \"f\"",
         hex("\033XF\x04"
             "f\x00"s)},
        {"<-", "first byte of the answer (ignored)", "00"},
        {"<-", "a file follows", "ff"},
        {"<-", "byte before the name (ignored)", "17"},
        {"<-", "file name \"f\"", "66 00"},
        {"->", "accept the file", "ff"},
        {"<-", "size 5 bytes", "05 00 00 00"},
        {"<-", "stray byte 0x55 where a block should start", "55"},
        {"->", "reject the stray byte", "01"},
        {"<-", "block 1, 5 data bytes, CRC " + crcText("hello", 1) + " bad (the data gives " + good + ")",
         hex(block("hello", 1))},
        {"->", "reject (block 1)", "01"},
        {"<-", "block 1, 5 data bytes, CRC " + good + " good, sent the 2nd time", hex(block("hello"))},
        {"->", "accept (block 1)", "ff"},
        {"<-", "end word 0x0000", "00 00"},
        {"->", "end answer 0x00", "00"},
        {"<-", "no more files (0x00)", "00"},
        {"->", "command EBON", hex(kEbon)},
        {"<-", "reply \"EB\"", hex("EB;")},
        {"->", "command CD", hex(kGetCwd)},
        {"<-", "reply \"" + kCwd + "\"", hex(kCwd + ";")},
        // put
        {"->", "command EBOFF", hex(kEboff)},
        {"->", "transfer request: upload as \"up.bin\"", hex("\033XF\x01up.bin\x00"s)},
        {"<-", "go-ahead for the upload", "ff"},
        {"->", "size 6 bytes", "06 00 00 00"},
        {"->", "block 1, 6 data bytes, CRC " + up + " good", hex(block(upload))},
        {"<-", "reject (block 1), though its CRC is good", "01"},
        {"->", "block 1, 6 data bytes, CRC " + up + " good, sent the 2nd time", hex(block(upload))},
        {"<-", "accept (block 1)", "ff"},
        {"->", "end word 0x0000", "00 00"},
        {"<-", "end answer 0x00", "00"},
        {"->", "command EBON", hex(kEbon)},
        {"<-", "reply \"EB\"", hex("EB;")},
        {"->", "command CD", hex(kGetCwd)},
        {"<-", "reply \"" + kCwd + "\"", hex(kCwd + ";")},
        {"->", "disconnect EX", hex(kDisconnect)},
        {"<-", "answer to the disconnect", hex("bye")},
    };
    const std::vector<TraceItem> items = readTrace(t.dir / "line.trace");
    EXPECT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < std::min(items.size(), expected.size()); ++i) {
        EXPECT_EQ(items[i], expected[i]) << "item " << i;
    }
}

// The items of a trace written somewhere else than a file of the test's, read back.
std::vector<TraceItem> itemsOf(const std::string& text) {
    ScratchDir copy;
    writeFile(copy / "trace", text);
    return readTrace(copy / "trace");
}

// What a session of start-up and end of input puts in its trace, item by item.
std::vector<std::string> whatOf(const std::vector<TraceItem>& items) {
    std::vector<std::string> what;
    for (const TraceItem& item : items) what.push_back(item.way + " " + item.what);
    return what;
}
const std::vector<std::string> kStartAndEnd = {"-> command EBON",
                                               "<- reply \"EBON ok\"",
                                               "-> command CD \"B:\\geoworks\\document\"",
                                               "<- reply \"" + kPrompt + "\"",
                                               "-> disconnect EX",
                                               "<- answer to the disconnect"};

// Where the trace may not go: each ends the run with one line before the port is
// opened, and nothing reaches the line or the place named.
struct RefusedPlace {
    const char* name;
    std::function<std::string(const ScratchDir& files, const PseudoTerminal& other)> place;
    std::string reason;
};

class TracePlaces : public ::testing::TestWithParam<RefusedPlace> {};

TEST_P(TracePlaces, AreRefusedBeforeThePortIsOpened) {
    const RefusedPlace& row = GetParam();
    ScratchDir files;
    PseudoTerminal other;
    const std::string place = row.place(files, other);
    if (place.empty()) GTEST_SKIP() << "no device node can be made here";
    Tidelink t({.args = {"--trace", place}});
    EXPECT_EQ(t.wait().status, 1);
    EXPECT_EQ(t.program().err(), "Couldn't make the trace file '" + place + "': " + row.reason + "\n");
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(other.drain(), "") << "the other terminal got the trace";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, TracePlaces,
    ::testing::Values(
        RefusedPlace {"missing_folder",
                      [](const ScratchDir& f, const PseudoTerminal&) { return (f / "no/t").string(); },
                      "No such file or directory"},
        RefusedPlace {"folder", [](const ScratchDir& f, const PseudoTerminal&) { return f.path().string(); },
                      "Is a directory"},
        RefusedPlace {"another_terminal", [](const ScratchDir&, const PseudoTerminal& o) { return o.slavePath(); },
                      "it is a terminal or other device, not a file, and the trace would be written onto it"},
        RefusedPlace {"dev_full", [](const ScratchDir&, const PseudoTerminal&) { return std::string("/dev/full"); },
                      "it is a terminal or other device, not a file, and the trace would be written onto it"},
        // A block device node of a major no driver takes (local use), so that the
        // program never writes onto a disk even where the check is missing; "" where
        // nodes cannot be made.
        RefusedPlace {"block_device",
                      [](const ScratchDir& f, const PseudoTerminal&) {
                          const std::string node = (f / "disk").string();
                          return ::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(241, 255)) == 0 ? node : std::string();
                      },
                      "it is a terminal or other device, not a file, and the trace would be written onto it"},
        RefusedPlace {"fifo_without_reader",
                      [](const ScratchDir& f, const PseudoTerminal&) {
                          const std::string fifo = (f / "fifo").string();
                          EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                          return fifo;
                      },
                      "it is a FIFO that no program reads; start its reader first"}),
    RowName());

// Where it may go besides a file: /dev/null, standard error ("-"), a FIFO that a program
// reads. Each gets the whole trace, and the session is the same.
TEST(Trace, GoesToStandardErrorAFifoWithAReaderOrNowhere) {
    ScratchDir files;
    const std::string fifo = (files / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const std::string place : {"/dev/null", "-", fifo.c_str()}) {
        SCOPED_TRACE(place);
        Tidelink t({.args = {"--trace", place}});
        ASSERT_TRUE(t.startUp());
        t.endInput();
        ASSERT_TRUE(t.shutDown());
        EXPECT_EQ(t.console(), kShownPrompt + kBye);
        if (place == "-") {
            EXPECT_TRUE(t.program().err().starts_with("# tidelink ")) << describe(t.program().err());
            EXPECT_EQ(whatOf(itemsOf(t.program().err())), kStartAndEnd);
        } else if (place == fifo) {
            std::string text;
            char chunk[4096];
            for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;)
                text.append(chunk, static_cast<std::size_t>(got));
            EXPECT_EQ(whatOf(itemsOf(text)), kStartAndEnd);
        } else {
            EXPECT_EQ(t.program().err(), "");
        }
    }
    ::close(reader);
}

// A FIFO whose reader stops reading holds the run up, as a stopped terminal would, but
// a signal still ends it, and the end still removes the download's hidden file: the
// trace's writes wait open to signals, and the end gives up on a trace that takes
// nothing.
TEST(Trace, AFifoThatIsNoLongerReadDoesNotKeepASignalFromEndingTheRun) {
    StalledFifo fifo;
    Tidelink t({.args = {"--trace", fifo.path()}});
    ASSERT_TRUE(t.startUp());
    t.type("get f\n");
    ASSERT_TRUE(t.line.expect(downloadRequest("f")));
    ASSERT_TRUE(announce(t.line, "f", 3000));
    fifo.fill();  // the reader stops
    ASSERT_TRUE(t.line.send(block(std::string(1024, 'd'))));
    t.program().signal(SIGTERM);
    EXPECT_EQ(t.wait(), 128 + SIGTERM);
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {}) << "the hidden file is left";
}

// A command whose trace item waits for room in a FIFO that is no longer read holds the
// run up there, but a signal still ends it: only the end signals wait while the line's
// bytes are told to the trace, and the trace's wait for room is open to them.
TEST(Trace, AFifoThatIsNoLongerReadDoesNotKeepASignalOutOfACommandsWrite) {
    StalledFifo fifo;
    Tidelink t({.args = {"--trace", fifo.path()}});
    ASSERT_TRUE(t.startUp());
    // Read up to the start-up's last item, so that the run waits at its prompt.
    const std::string lastItem = "reply \"" + kPrompt + "\"\n";
    const std::string traced =
        fifo.readUntil([&](const std::string& text) { return text.find(lastItem) != std::string::npos; });
    ASSERT_NE(traced.find(lastItem), std::string::npos) << describe(traced);
    fifo.fill();  // the reader stops
    t.type("ls\n");
    ASSERT_TRUE(t.line.expect(testkit::kList));
    t.program().signal(SIGTERM);
    EXPECT_EQ(t.wait(), 128 + SIGTERM);
}

// A run whose port cannot be opened leaves the trace of the run before as it was.
TEST(Trace, APortThatDoesNotOpenLeavesTheOlderTrace) {
    ScratchDir files;
    writeFile(files / "line.trace", "the trace of the run before\n");
    const OpenFailureResult r =
        runRefused((files / "no-such-port").string(), {"--trace", (files / "line.trace").string()}, "19200", files);
    expectRefusal(r);
    EXPECT_EQ(readFile(files / "line.trace"), "the trace of the run before\n");
}

// A trace that cannot be written any more (here the file-size limit) is told once;
// the session goes on as it would, and the exit status says the trace is incomplete.
TEST(Trace, AFailedWriteIsToldOnceAndTheExitStatusIsOne) {
    Tidelink t({.args = {"--trace", "line.trace"}, .fileSizeLimit = 600});
    ASSERT_TRUE(t.startUp());
    t.type("ls\nls\nls\nls\n");
    t.endInput();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.exchange(kList, "a listing long enough to fill the trace"));
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    EXPECT_EQ(t.wait().status, 1);
    EXPECT_EQ(t.program().err(),
              "tidelink: could not write the trace file 'line.trace' (File too large); the trace stops there, and the "
              "exit status will be 1.\n");
    EXPECT_EQ(t.line.drain(), "");
}

// A get of the trace's own name is refused before the request: nothing goes to the
// line but the prompt refresh, and the trace keeps the message where it came.
TEST(Trace, AGetOfTheTraceIsRefusedBeforeTheRequest) {
    Tidelink t({.args = {"--trace", "f"}});
    ASSERT_TRUE(t.startUp());
    t.type("get B:\\DOC\\f\n");
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd)) << "nothing but the prompt refresh";
    t.endInput();
    ASSERT_TRUE(t.exchange(kDisconnect, "bye"));
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.program().err(),
              "Couldn't open local file 'f'\nIt is this run's trace file, which a download does not replace.\n"
              "Nothing was asked of the Omnigo.\n");
    const std::vector<TraceItem> items = readTrace(t.dir / "f");
    const auto refused = std::find(items.begin(), items.end(), TraceItem {"**", "Couldn't open local file 'f'", ""});
    ASSERT_NE(refused, items.end());
    ASSERT_NE(refused + 1, items.end());
    EXPECT_EQ(*(refused + 1),
              (TraceItem {"**", "It is this run's trace file, which a download does not replace.", ""}));
    EXPECT_TRUE(std::none_of(items.begin(), items.end(),
                             [](const TraceItem& item) { return item.what.starts_with("transfer request"); }));
}

// What the run tells the user stands in the trace where it came: the hint of a silent
// handheld after the start-up command, then the signal that gave up.
TEST(Trace, TheHintAndTheSignalStandWhereTheyCame) {
    Tidelink t({.args = {"--trace", "line.trace"}});
    ASSERT_TRUE(t.line.expect(kEbon));
    ASSERT_TRUE(t.program().waitForError("still waiting (Ctrl-C gives up)"));
    t.program().signal(SIGINT);
    EXPECT_EQ(t.wait().status, 128 + SIGINT);
    const std::vector<TraceItem> items = readTrace(t.dir / "line.trace");
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items.front(), (TraceItem {"->", "command EBON", hex(kEbon)}));
    EXPECT_EQ(items[1].way, "**");
    EXPECT_TRUE(items[1].what.starts_with("No answer from the Omnigo yet")) << items[1];
    EXPECT_EQ(items.back(), (TraceItem {"**", "SIGINT: the run ends here", ""}));
}

// The lines of a trace file as written, each item's time cut off, so that its columns
// can be checked: an item's line begins "-> " or "<- ", a line of its hex below it
// with 16 blanks.
std::vector<std::string> rawLines(const std::filesystem::path& path) {
    constexpr std::size_t kStamp = 11;  // "%10.3f "
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) continue;
        if (line.starts_with(std::string(16, ' ') + "| ")) {
            lines.push_back(line);
            continue;
        }
        line.erase(0, std::min(kStamp, line.size()));
        // How long a long item took to cross: its hex is below it.
        if (const auto over = line.rfind(" (over "); over != std::string::npos && line.ends_with(" ms)"))
            line.erase(over);
        lines.push_back(line);
    }
    return lines;
}

// An item whose hex stands beside it, in column 61, and one whose hex goes below.
std::string beside(const std::string& line, const std::string& hexText) {
    return line + std::string(49 - std::min<std::size_t>(49, line.size()), ' ') + "| " + hexText;
}
std::string below(const std::string& hexText) { return "                | " + hexText; }

// Waits until the trace holds `text`, as it must while the run still waits on the line.
::testing::AssertionResult traceShows(const std::filesystem::path& path, const std::string& text) {
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
        if (readFile(path).find(text) != std::string::npos) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "the trace does not show " << describe(text) << " while the run waits:\n"
                                         << readFile(path);
}

// Whether `lines` holds each of `expected`, in that order, as whole lines.
::testing::AssertionResult holdsInOrder(const std::vector<std::string>& lines,
                                        const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            std::string all;
            for (const std::string& l : lines) all += l.substr(0, 100) + "\n";
            return ::testing::AssertionFailure() << "no line " << describe(line) << " in order in:\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// An item is written out in parts where the line stalls in it or where its bytes fill
// what the trace holds back, each part with only its own text, and the host's next
// command is an item of its own; a block with every byte escaped is one item. The hex
// stands beside an item up to 12 bytes and up to column 60, below it past either.
struct EdgeRow {
    const char* name;
    std::string typed;
    std::size_t parts;  // items written out in parts
    std::function<::testing::AssertionResult(Tidelink&, const std::filesystem::path&)> device;  // to the end
    std::vector<std::string> lines;  // in this order, among the others
};

const std::string k4096(4096, 'n');
const std::string kEscapedAll(1024, '\x01');

const EdgeRow kEdgeRows[] = {
    {"reply_that_stalls",
     "ls\n",
     1,
     [](Tidelink& t, const std::filesystem::path& trace) {
         if (auto r = t.line.expect(kList); !r) return r;
         if (auto r = t.line.send("part"); !r) return r;
         if (auto r = traceShows(trace, "<- reply \"part\" (so far)"); !r) return r;
         if (auto r = t.line.send("rest;"); !r) return r;
         return t.shutDown();
     },
     {beside("<- reply \"part\" (so far)", "70 61 72 74"), beside("<- ... reply \"rest\"", "72 65 73 74 3b")}},
    {"file_name_that_stalls",
     "get ABCD\n",
     1,
     [](Tidelink& t, const std::filesystem::path& trace) {
         if (auto r = t.line.expect(downloadRequest("ABCD")); !r) return r;
         if (auto r = t.line.send("\x00\xff\x17"
                                  "AB"s);
             !r)
             return r;
         if (auto r = traceShows(trace, "<- file name \"AB\" (so far)"); !r) return r;
         if (auto r = t.line.send("CD\x00"s); !r) return r;
         if (auto r = t.line.expect("\xff"); !r) return r;
         if (auto r = t.line.send(le32(0)); !r) return r;
         if (auto r = endFile(t.line); !r) return r;
         if (auto r = t.line.send("\x00"s); !r) return r;
         return afterTransfer(t);
     },
     {beside("<- file name \"AB\" (so far)", "41 42"), beside("<- ... file name \"CD\"", "43 44 00"),
      beside("-> accept the file", "ff")}},
    {"start_up_command_after_4096_bytes_out_of_turn",
     "",
     1,
     [](Tidelink& t, const std::filesystem::path&) {
         if (auto r = t.line.expect(kEbon); !r) return r;
         if (auto r = t.line.send("EBON ok;" + k4096); !r) return r;
         if (auto r = t.exchange(kStartDir, kPrompt); !r) return r;
         return t.shutDown();
     },
     {"<- bytes from the Omnigo out of turn (so far)", "-> command CD \"B:\\geoworks\\document\"",
      below(hex(kStartDir)), beside("-> disconnect EX", hex(kDisconnect))}},
    {"block_with_every_byte_escaped",
     "put esc.bin\n",
     0,
     [](Tidelink& t, const std::filesystem::path&) {
         if (auto r = receiveUpload(t.line, "esc.bin", kEscapedAll); !r) return r;
         return afterTransfer(t);
     },
     {"-> block 1, 1024 data bytes, CRC " + crcText(kEscapedAll) + " good", beside("<- accept (block 1)", "ff")}},
    {"hex_beside_up_to_12_bytes_and_column_60",
     "cd abcdefgh\ncd abcdefghi\nget \x01\x01\x01\x01\nget \x01\x01\x01\x01z\n",
     0,
     [](Tidelink& t, const std::filesystem::path&) {
         if (auto r = t.exchange(cdCommand("abcdefgh"), kCwd); !r) return r;
         if (auto r = t.exchange(cdCommand("abcdefghi"), kCwd); !r) return r;
         if (auto r = refuseGet(t.line, "\x01\x01\x01\x01"); !r) return r;
         if (auto r = transferEnds(t); !r) return r;
         if (auto r = refuseGet(t.line, "\x01\x01\x01\x01z"); !r) return r;
         return afterTransfer(t);
     },
     {beside("-> command CD \"abcdefgh\"", hex(cdCommand("abcdefgh"))), "-> command CD \"abcdefghi\"",
      below(hex(cdCommand("abcdefghi"))),
      beside("-> transfer request: download \"\\x01\\x01\\x01\\x01\"", "1b 58 46 04 01 01 01 01 00"),
      "-> transfer request: download \"\\x01\\x01\\x01\\x01z\"", below("1b 58 46 04 01 01 01 01 7a 00")}},
};

class TraceEdges : public ::testing::TestWithParam<EdgeRow> {};

TEST_P(TraceEdges, ShowEachItemWholeOnceAndInItsColumns) {
    const EdgeRow& row = GetParam();
    Tidelink t({.args = {"--trace", "line.trace"}});
    writeFile(t.dir / "esc.bin", kEscapedAll);
    if (!row.typed.empty()) {
        ASSERT_TRUE(t.startUp());
        t.type(row.typed);
    }
    t.endInput();
    ASSERT_TRUE(row.device(t, t.dir / "line.trace"));
    const std::vector<std::string> lines = rawLines(t.dir / "line.trace");
    EXPECT_TRUE(holdsInOrder(lines, row.lines));
    // Each part of an item is there once: no part repeats what another holds.
    const std::vector<TraceItem> items = readTrace(t.dir / "line.trace");
    std::size_t parts = 0;
    for (const TraceItem& item : items) parts += item.what.ends_with(" (so far)") ? 1U : 0U;
    EXPECT_EQ(parts, row.parts);
}

INSTANTIATE_TEST_SUITE_P(Parts, TraceEdges, ::testing::ValuesIn(kEdgeRows), RowName());

// What a signal finds of an item not yet written out: its bytes so far, beside it up
// to 12 bytes and below it past that. The first contact reads without the stall's
// hold-over, so the bytes wait there for the signal.
TEST(Trace, ASignalWritesTheItemSoFarInItsColumns) {
    const struct {
        std::string noise;
        std::vector<std::string> lines;
    } rows[] = {
        {std::string(12, 'n'),
         {beside("<- reply (so far)", hex(std::string(12, 'n'))), "** SIGTERM: the run ends here"}},
        {std::string(13, 'n'),
         {"<- reply (so far)", below(hex(std::string(13, 'n'))), "** SIGTERM: the run ends here"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.noise.size());
        Tidelink t({.args = {"--trace", "line.trace"}});
        ASSERT_TRUE(t.line.expect(kEbon));
        ASSERT_TRUE(t.line.send(row.noise));
        // Time to read it, well short of the hint that comes after 3 s of no reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.program().signal(SIGTERM);
        EXPECT_EQ(t.wait().status, 128 + SIGTERM);
        std::vector<std::string> lines = rawLines(t.dir / "line.trace");
        ASSERT_GE(lines.size(), 2U);
        // The signal path writes the way with its stamp: "<- reply" after "%10.3f ".
        EXPECT_TRUE(holdsInOrder(lines, row.lines));
    }
}

// A trace file from an older, longer run is replaced, not written over at its start.
TEST(Trace, ReplacesAnOlderLongerTrace) {
    ScratchDir files;
    const std::filesystem::path path = files / "line.trace";
    std::string old;
    for (int i = 0; i < 2000; ++i) old += "     999.000 <- reply \"of the run before\"\n";
    writeFile(path, old);
    Tidelink t({.args = {"--trace", path.string()}});
    ASSERT_TRUE(t.startUp());
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(readFile(path).find("of the run before"), std::string::npos);
    EXPECT_EQ(whatOf(readTrace(path)), kStartAndEnd);
}

// The programs that `!` and `lls` start do not get the trace's descriptor.
TEST(Trace, ACommandRunFromTheSessionDoesNotInheritIt) {
    Tidelink t({.args = {"--trace", "line.trace"}});
    ASSERT_TRUE(t.startUp());
    t.type("!ls -l /proc/self/fd\n");
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    const std::string console = t.console();
    EXPECT_NE(console.find("/proc/"), std::string::npos) << console;
    EXPECT_EQ(console.find("line.trace"), std::string::npos) << console;
}

}  // namespace
}  // namespace e2e
