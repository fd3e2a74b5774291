// `--trace FILE`, read back item by item: every step of a session, and a trace file
// that cannot be made. Against a device scripted on a pty.

#include "device_harness.h"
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
