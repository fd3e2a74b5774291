/*
 * Runs the CRC, the wire words, the uploads and the downloads against a scripted peer on the other
 * end of the line. A script lists in order the bytes the code must send and the bytes the peer
 * sends back, and `finish()` returns an empty string when the exchange went as written. The
 * transfer tests share a fixture that gives each of them a scratch folder and a reply buffer, so
 * they can also check what is on disk afterwards. The upload of a file that changes on the way is
 * tested without a peer, on the local file functions directly.
 */
#include "transfer/transfer.h"

#include "link/fatal.h"
#include "transfer/local_file.h"
#include "testkit/capture.h"
#include "testkit/fatal.h"
#include "testkit/files.h"
#include "testkit/script_peer.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tidelink {
namespace {

using testkit::expect;
using testkit::kEbon;
using testkit::readFile;
using testkit::ScriptPeer;
using testkit::send;
using testkit::writeFile;

// Builds wire data from numbers. The bytes go in one by one, so a 0x00 is kept where a string made
// from a literal would end, and values above 0x7F need no cast at the call.
std::string bytes(std::initializer_list<int> values) {
    std::string b;
    for (int v : values) b.push_back(static_cast<char>(v));
    return b;
}

TEST(Crc, TableAndCheckValues) {
    EXPECT_EQ(crcTable[0], 0x0000);
    EXPECT_EQ(crcTable[1], 0x1021);
    EXPECT_EQ(crcTable[2], 0x2042);
    EXPECT_EQ(crcTable[255], 0x1EF0);
    // Entry i is the register after the byte i from 0, as the bitwise CRC computes it.
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(crcTable[i], testkit::crc16(std::string(1, static_cast<char>(i)))) << "crcTable[" << i << "]";
    // Data longer than the table has entries, so the register is carried on from byte to byte,
    // which the single-byte loop above does not exercise.
    const std::string data = testkit::patterned(4096, 3);
    EXPECT_EQ(calcCRC(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), 0),
              testkit::crc16(data));
    // The digits 1 to 9 are the customary check input of CRC catalogues; for XMODEM the result is
    // 0x31C3.
    const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(calcCRC(check, 9, 0), 0x31C3);
    // The same three bytes are uploaded in PutSendsGoldenBlocks, where this CRC appears low byte
    // first as 0x0F, 0x52.
    const unsigned char example[] = {0x41, 0x02, 0xFF};
    EXPECT_EQ(calcCRC(example, 3, 0), 0x520F);
    EXPECT_EQ(calcCRC(example, 0, 0x1234), 0x1234);   // nothing to add
    EXPECT_EQ(calcCRC(example, -1, 0x1234), 0x1234);  // a negative count adds nothing
    EXPECT_EQ(incCRC(0, 0x141), incCRC(0, 0x41));     // only the low 8 bits count
}

TEST(Wire, LittleEndianWordsAndDoubleWords) {
    ScriptPeer peer(
        {expect(bytes({0x34, 0x12, 0x78, 0x56, 0x34, 0x12})), send(bytes({0xCD, 0xAB, 0x04, 0x03, 0x02, 0x81}))});
    // Both writes are matched by one expected run of six bytes: 34 12 for the word, then 78 56 34
    // 12 for the double word.
    writeWord(peer.port(), 0x1234);
    writeDWord(peer.port(), 0x12345678);
    // The bytes CD AB make 0xABCD, and 04 03 02 81 make 0x81020304. Several have their top bit
    // set, so a byte widened with its sign would spoil the sum.
    EXPECT_EQ(readWord(peer.port()), 0xABCD);
    EXPECT_EQ(readDWord(peer.port()), 0x81020304u);
    EXPECT_EQ(peer.finish(), "");
}

// The transfers work in the current folder: a scratch folder of each test's own.
class TransferTest : public ::testing::Test {
protected:
    std::vector<std::string> entries() const { return dir_.entries(); }
    // The transfers get a bare pointer and no size, so the buffer has to be large enough for
    // whatever reply a script sends.
    char reply_[65536] = {};

private:
    // Must stay above `inDir_`, which is initialized from it; members are built in the order of
    // declaration and destroyed in reverse.
    testkit::ScratchDir dir_;
    testkit::ScratchDir::Entered inDir_ = dir_.enter();
};

// Upload: the file body exactly as it must cross the line.
TEST_F(TransferTest, PutSendsGoldenBlocks) {
    // In the first row the size 3 goes as 03 00 00 00, then come 0x01, 0x41 as it is, 0x02 escaped
    // as 03 05, 0xFF as it is, 0x02 as the end mark, and the CRC 0x520F as 0F 52. The size counts
    // the bytes before escaping.
    struct Case {
        const char* what;
        std::string content;
        std::string body;  // from the size to the last block's CRC word
    } cases[] = {
        {"three bytes", bytes({0x41, 0x02, 0xFF}),
         bytes({0x03, 0, 0, 0, 0x01, 0x41, 0x03, 0x05, 0xFF, 0x02, 0x0F, 0x52})},
        {"escapes", bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0xFF}),
         bytes({0x06, 0, 0, 0, 0x01, 0x00, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0xFF, 0x02, 0x5D, 0xCC})},
        {"empty", std::string(), bytes({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile("f", c.content);
        std::vector<testkit::Step> script = {expect(testkit::uploadRequest("dev")), send(bytes({0xFF})),
                                             expect(c.body)};
        // An empty file is a size of 0 and no block, so there is nothing for the peer to accept; a
        // verdict sent here would be taken for the end answer.
        if (!c.content.empty()) script.push_back(send(bytes({0xFF})));
        script.insert(script.end(), {expect(bytes({0, 0})), send(bytes({0})), expect(kEbon), send("done;")});
        ScriptPeer peer(script);
        putFile(peer.port(), reply_, "f", "dev");
        EXPECT_EQ(peer.finish(), "");
        // The semicolon that ends the device's reply is stored as a space.
        EXPECT_STREQ(reply_, "done ");
    }
}

TEST_F(TransferTest, PutResendsARejectedBlockIdenticallyAndSplitsAt1024) {
    // One byte more than a block holds, with a first byte that needs escaping. The limit of 1024
    // counts unescaped data, so the first block carries 1025 bytes between its marks and still
    // leaves exactly one byte for the second.
    std::string content(1025, 'a');
    content[0] = 0x02;
    writeFile("big", content);
    const std::string first = bytes({0x01, 0x03, 0x05}) + std::string(1023, 'a') + bytes({0x02}) +
                              testkit::le16(testkit::crc16(content.substr(0, 1024)));
    const std::string second = bytes({0x01, 'a', 0x02}) + testkit::le16(testkit::crc16("a"));
    // The size 1025 is 0x0401, hence 01 04 00 00. `first` is expected twice because 0x01 rejects
    // it; a resend that read on in the file or escaped the data a second time would not match.
    ScriptPeer peer({expect(testkit::uploadRequest("big")), send(bytes({0xFF})), expect(bytes({0x01, 0x04, 0, 0})),
                     expect(first), send(bytes({0x01})), expect(first), send(bytes({0xFF})), expect(second),
                     send(bytes({0xFF})), expect(bytes({0, 0})), send(bytes({0})), expect(kEbon), send("ok;")});
    putFile(peer.port(), reply_, "big", "big");
    EXPECT_EQ(peer.finish(), "");
}

TEST_F(TransferTest, PutStopsAtAFatalVerdict) {
    writeFile("f", "xyz");
    // The script ends at the 0x00 verdict, so neither a resend nor an end word nor EBON may follow
    // it.
    ScriptPeer peer({expect(testkit::uploadRequest("f")), send(bytes({0xFF})),
                     expect(bytes({3, 0, 0, 0, 1, 'x', 'y', 'z', 2, 0xB5, 0x1C})), send(bytes({0x00}))});
    EXPECT_FATAL(putFile(peer.port(), reply_, "f", "f"),
                 "\nError putting file!\nThe Omnigo answered a block with 0x00, neither accept (0xFF) nor reject "
                 "(0x01): most likely it could not store the block, having no room left or no way to write a file of "
                 "that name ('free' shows the room).\nWith that answer the Omnigo gives the upload up, and what it "
                 "holds under that name may be incomplete; the next session can start at once (if the Omnigo does "
                 "not answer then, quit and restart its transfer program).\n");
    EXPECT_EQ(peer.finish(), "");
}

TEST_F(TransferTest, PutSendsNothingForWhatIsNotARegularFile) {
    std::filesystem::create_directory("adir");
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    for (const char* name : {"missing", "adir", "fifo"}) {
        SCOPED_TRACE(name);
        // With an empty script even the upload request counts as too much: the local file has to
        // be examined before the device hears of it.
        ScriptPeer peer({});
        putFile(peer.port(), reply_, name, name);
        EXPECT_EQ(peer.finish(), "") << "a byte reached the line";
    }
}

// The upload's file as the body goes: what it yields once it shrank, grew or was
// rewritten after the open, and what the user is told of it.
TEST_F(TransferTest, UploadOfAFileThatChangedWhileItWentIsToldOf) {
    struct Row {
        const char* name;
        // Runs between the open and the read. It is a plain function pointer, so the lambdas
        // capture nothing and name the file themselves.
        void (*change)();
        // Its length stays at the size found on opening, since the device has been told that size
        // by then: a file cut to 3 bytes is filled up with 7 zeros, and the two bytes a grown file
        // gained do not go.
        std::string body;  // the ten bytes that go
        bool whole;        // it yielded every byte
        const char* told;  // in what standard error gets
    };
    const Row rows[] = {
        {"shrank", [] { ASSERT_EQ(::truncate("f", 3), 0); }, std::string("abc") + std::string(7, '\0'), false,
         "Could not read all of 'f' (the file shrank): it yielded 3 of 10 bytes"},
        {"grew", [] { writeFile("f", "abcdefghijKL"); }, "abcdefghij", true,
         "'f' changed while it was sent (10 bytes at the start, 12 now"},
        {"rewritten",
         [] {
             writeFile("f", "ABCDEFGHIJ");
             // The length is 10 before and after, so only the modification time can give the
             // rewrite away. A write this soon after the first might get the same time stamp, so
             // it is set to one second after the epoch; UTIME_OMIT leaves the access time alone.
             const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, "f", times, 0), 0);
         },
         "ABCDEFGHIJ", true, "'f' changed while it was sent (10 bytes at the start, 10 now"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile("f", "abcdefghij");
        Source src;
        ASSERT_TRUE(openSource(src, "f"));
        row.change();
        unsigned char chunk[10];
        readChunk(src, chunk, sizeof chunk);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk), sizeof chunk), row.body);
        closeSource(src);
        // Starts as the opposite of the expected value, so the check below passes only if the
        // lambda really assigned the result.
        bool whole = !row.whole;
        const std::string told = testkit::writtenBy(STDERR_FILENO, [&] { whole = reportSent(src, "f"); });
        EXPECT_EQ(whole, row.whole);
        EXPECT_NE(told.find(row.told), std::string::npos) << told;
    }
}

// Download: what the host answers, and what ends up on disk.
std::string announce(const std::string& name) { return bytes({0xFF, 0x00}) + name + bytes({0}); }
std::string dword(std::uint32_t v) { return testkit::le32(v); }
// `wire` is data already escaped, and the CRC comes from the caller so that a row can pass a wrong
// one. The low byte goes first: 0xCC5D is sent as 5D CC.
std::string block(const std::string& wire, std::uint16_t crc) {
    return bytes({0x01}) + wire + bytes({0x02, crc & 0xFF, crc >> 8});
}
const std::string kRequestX = testkit::downloadRequest("x");

TEST_F(TransferTest, GetReceivesBlocks) {
    // The wire form and the stored form of the same six bytes: 01, 02 and 03 become 03 04, 03 05
    // and 03 06, the others stay. The CRC 0xCC5D is that of `plain`.
    const std::string escaped = bytes({0x00, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0xFF});
    const std::string plain = bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0xFF});
    // The CRC of zeros alone is 0 whatever their number, so the block of 1025 zeros arrives with a
    // correct CRC and only its length can get it rejected. Likewise 0 is right for the empty
    // block, which is accepted though it brings the file no further.
    struct Case {
        const char* what;
        std::vector<testkit::Step> body;  // after the host's accept of the announcement
        // In the last row 3 bytes are announced and a block of 5 follows: the count is then
        // passed, the file ends, and all 5 are kept.
        std::string stored;
    } cases[] = {
        {"escape rule undone", {send(dword(6) + block(escaped, 0xCC5D)), expect(bytes({0xFF}))}, plain},
        {"stray bytes get one reject each, then the block",
         {send(dword(6) + bytes({0x55, 0x00}) + block(escaped, 0xCC5D)), expect(bytes({0x01, 0x01, 0xFF}))},
         plain},
        {"bad CRC rejected, resend written once",
         {send(dword(6) + block(escaped, 0xCC5E)), expect(bytes({0x01})), send(block(escaped, 0xCC5D)),
          expect(bytes({0xFF}))},
         plain},
        {"CRC word off in its high byte only, either way, rejected",
         {send(dword(6) + block(escaped, 0xCD5D)), expect(bytes({0x01})), send(block(escaped, 0xCB5D)),
          expect(bytes({0x01})), send(block(escaped, 0xCC5D)), expect(bytes({0xFF}))},
         plain},
        {"block over 1024 bytes rejected without overrun",
         {send(dword(5) + block(std::string(1025, '\0'), 0)), expect(bytes({0x01})),
          send(block(std::string(5, '\0'), 0)), expect(bytes({0xFF}))},
         std::string(5, '\0')},
        {"empty block adds nothing; longer block ends the file",
         {send(dword(3) + block("", 0)), expect(bytes({0xFF})), send(block("hello", 0xC362)), expect(bytes({0xFF}))},
         "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<testkit::Step> script = {expect(kRequestX), send(bytes({0x00}) + announce("B:\\DOC\\x.bin")),
                                             expect(bytes({0xFF}))};
        script.insert(script.end(), c.body.begin(), c.body.end());
        // The end word is answered with 0x00; the next 0x00 from the peer says that no further
        // file comes, and only then is EBON due.
        script.insert(script.end(),
                      {send(bytes({0, 0})), expect(bytes({0x00})), send(bytes({0x00})), expect(kEbon), send("B:\\>;")});
        ScriptPeer peer(script);
        getFile(peer.port(), reply_, "x");
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(readFile("x.bin"), c.stored);
        // The cases share one folder, so from the second on the download replaces the `x.bin` of
        // the case before, and no other file may remain beside it.
        EXPECT_EQ(entries(), std::vector<std::string> {"x.bin"});
        EXPECT_STREQ(reply_, "B:\\> ");
    }
}

// A download whose bytes arrive in two pieces split at every place, from the first
// byte through the reply to EBON (at none, too: all at once, so that a block and what
// follows its verdict come in one read): two blocks with a stray byte between them, each
// answered as when each byte came on its own, and the file is the same.
TEST_F(TransferTest, GetTakesBytesSplitAnywhere) {
    const std::string escaped = bytes({0x00, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0xFF});
    // The size 12 is two blocks of 6 bytes. The peer sends all this without waiting for answers,
    // so bytes that were read early must be kept for the reads that come later.
    const std::string device = bytes({0x00}) + announce("B:\\x") + dword(12) + block(escaped, 0xCC5D) + bytes({0x55}) +
                               block(escaped, 0xCC5D) + bytes({0, 0, 0x00}) + "ok;";
    for (std::size_t k = 0; k <= device.size(); ++k) {
        SCOPED_TRACE("split after " + std::to_string(k));
        // Otherwise the file of the round before could pass for this round's.
        std::filesystem::remove("x");
        // The answers in order: 0xFF for the announcement, 0xFF for the first block, 0x01 for the
        // stray 0x55, 0xFF for the second block and 0x00 for the end word.
        ScriptPeer peer({expect(kRequestX), send(device.substr(0, k)), testkit::pause(std::chrono::milliseconds(1)),
                         send(device.substr(k)), expect(bytes({0xFF, 0xFF, 0x01, 0xFF, 0x00}) + kEbon)});
        getFile(peer.port(), reply_, "x");
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(readFile("x"), bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0xFF}));
        EXPECT_STREQ(reply_, "ok ");
    }
}

TEST_F(TransferTest, GetStoresUnderTheLastComponentOfALongDevicePath) {
    // The whole name is over 5000 characters, more than a local file name may have, so it can be
    // stored only if the part up to the last backslash is dropped.
    ScriptPeer peer({expect(kRequestX), send(bytes({0x00}) + announce(std::string(5000, 'p') + "\\deep.txt")),
                     expect(bytes({0xFF})), send(dword(5) + block("hello", 0xC362)), expect(bytes({0xFF})),
                     send(bytes({0, 0, 0x00})), expect(bytes({0x00}) + kEbon), send("ok;")});
    getFile(peer.port(), reply_, "x");
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(readFile("deep.txt"), "hello");
}

TEST_F(TransferTest, GetTakesSizesOf2To31AndMoreAsUnsigned) {
    // With a signed count this size would be negative and the next two bytes taken
    // for the end word; unsigned, they are stray bytes before the next block.
    ScriptPeer peer({expect(kRequestX), send(bytes({0x00}) + announce("big")), expect(bytes({0xFF})),
                     send(dword(0x80000000u) + block("hello", 0xC362)), expect(bytes({0xFF})), send(bytes({0, 0})),
                     expect(bytes({0x01, 0x01}))});
    // After the 5 bytes of "hello" 0x7FFFFFFB are still due, so each of the two zeros gets a
    // reject of its own.
    EXPECT_THROW(getFile(peer.port(), reply_, "x"), Fatal);  // the peer hangs up
    EXPECT_EQ(peer.finish(), "");
    EXPECT_TRUE(entries().empty()) << "an interrupted download left a file behind";
}

TEST_F(TransferTest, GetAnswersANonZeroEndWordAndKeepsTheExistingFileOnFailure) {
    // The file is there beforehand, then comes twice. The first copy has size 0 and the end word
    // 0x1234, which is answered with 0x01 yet does not undo the copy, so "old" is gone. The second
    // breaks off after a block with a wrong CRC and must leave the first as it is.
    writeFile("keep", "old");
    ScriptPeer peer({expect(kRequestX), send(bytes({0x00}) + announce("keep")), expect(bytes({0xFF})), send(dword(0)),
                     send(bytes({0x34, 0x12})), expect(bytes({0x01})), send(announce("keep")), expect(bytes({0xFF})),
                     send(dword(5) + block("hel", 0)), expect(bytes({0x01}))});
    EXPECT_THROW(getFile(peer.port(), reply_, "x"), Fatal);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(readFile("keep"), "") << "the first, empty copy was complete and is kept";
    EXPECT_EQ(entries(), std::vector<std::string> {"keep"});
}

}  // namespace
}  // namespace tidelink
