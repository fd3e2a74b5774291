// What tidelink says while it waits on the line, and the trace it writes of the line:
// the hint when the first reply does not come, the notice when an exchange stalls, and
// `--trace FILE` read back item by item. Against a device scripted on a pty.
#include <cstdio>
#include <functional>
#include <thread>

#include "device_harness.h"
#include "testkit/trace_file.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
         if (auto r = t.line.send("\x00\xff\x17"
                                  "f\x00"s);
             !r)
             return r;
         if (auto r = t.line.expect("\xff"); !r) return r;
         if (auto r = t.line.send(le32(5)); !r) return r;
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
         if (auto r = t.line.expect(uploadRequest("up.bin")); !r) return r;
         if (auto r = t.line.send("\xff"); !r) return r;
         return t.line.expect(le32(6) + block("put me"));
     },
     10000ms, stallSays("its verdict on the block just sent"),
     [](Tidelink& t) {
         if (auto r = t.line.send("\xff"); !r) return r;
         if (auto r = t.line.expect(le16(0)); !r) return r;
         if (auto r = t.line.send("\x00"s); !r) return r;
         return afterTransfer(t);
     },
     kShownPrompt + "Putting file 'up.bin' (6 bytes) as 'up.bin'\n#" + kShownCwd + kBye},
};

INSTANTIATE_TEST_SUITE_P(Line, Waiting, ::testing::ValuesIn(kWaitRows), RowName {});

// ---- Trace ---------------------------------------------------------------------

std::string crcOf(std::string_view data, unsigned delta = 0) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", (crc16(data) + delta) & 0xFFFF);
    return text;
}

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
    ASSERT_TRUE(
        t.line.send("\x00\xff\x17"
                    "f\x00"s));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(t.line.send(le32(5)));
    ASSERT_TRUE(t.line.send("\x55"));
    ASSERT_TRUE(t.line.expect("\x01"));
    ASSERT_TRUE(t.line.send(block("hello", 1)));
    ASSERT_TRUE(t.line.expect("\x01"));
    ASSERT_TRUE(t.line.send(block("hello")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(t.line.send(le16(0)));
    ASSERT_TRUE(t.line.expect("\x00"s));
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(t.exchange(kEbon, "EB"));
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));

    ASSERT_TRUE(t.line.expect(uploadRequest("up.bin")));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.line.expect(le32(6) + block(upload)));
    ASSERT_TRUE(t.line.send("\x01"));
    ASSERT_TRUE(t.line.expect(block(upload)));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.line.expect(le16(0)));
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(t.exchange(kEbon, "EB"));
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());  // the device answers "bye"

    EXPECT_EQ(t.console(), kShownPrompt + odd + " Getting file 'f' (5 bytes)\nx#\n" + kShownCwd +
                               "Putting file 'up.bin' (6 bytes) as 'up.bin'\nx#" + kShownCwd + kBye);
    EXPECT_EQ(t.program().err(), "");
    EXPECT_EQ(readFile(t.dir / "f"), "hello");

    const std::string good = crcOf("hello");
    const std::string up = crcOf(upload);
    const std::vector<TraceItem> expected = {
        {"->", "command EBON", hex(kEbon)},
        {"<-", "reply \"EBON ok\"", hex("EBON ok;")},
        {"->", "command CD \"B:\\geoworks\\document\"", hex(kStartDir)},
        {"<-", "reply \"" + kPrompt + "\"", hex(kPrompt + ";")},
        {"->", "command MV \"a\" \"b\"", hex(renCommand("a", "b"))},
        {"<-", "reply \"caf\xc3\xa9 \xe9\\r\\n\\x01\"", hex(odd + ";")},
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
        {"<-", "block 1, 5 data bytes, CRC " + crcOf("hello", 1) + " bad (the data gives " + good + ")",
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

// A trace file that cannot be made ends the run before anything goes on the line.
TEST(Trace, AFileThatCannotBeMadeEndsTheRunBeforeTheLineIsTouched) {
    Tidelink t({.args = {"--trace", "no/such/folder/line.trace"}});
    EXPECT_EQ(t.wait().status, 1);
    EXPECT_NE(t.program().err().find("no/such/folder/line.trace': No such file or directory"), std::string::npos)
        << describe(t.program().err());
    EXPECT_EQ(t.line.drain(), "");
}

}  // namespace
}  // namespace e2e
