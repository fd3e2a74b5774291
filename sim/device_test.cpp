// The device driven in-process over a socketpair, with the host's bytes
// written out by hand.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crc.h"
#include "device.h"
#include "frame.h"
#include "test_support.h"
#include "testkit/files.h"
#include "testkit/wire.h"

namespace tidelink::sim {
namespace {

using namespace test_support;
using namespace std::string_literals;
using namespace testkit;

// The emulator's framing works on unsigned bytes; the host's side here on the kit's
// strings.
using Block = std::vector<std::uint8_t>;
std::span<const std::uint8_t> unsignedBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const Block& b) { return std::string(b.begin(), b.end()); }

std::string xf(std::uint8_t direction, const std::string& name) {
    return testkit::transferRequest(static_cast<char>(direction), name);
}

std::string dword(std::uint32_t v) { return testkit::le32(v); }

std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed + i / 7) & 0xFF);
    return b;
}

// What a correct host saw of one downloaded file.
struct Received {
    std::string name;
    std::string data;
    std::string marks;  // '#' per accepted block, 'x' per rejected one
    unsigned strays = 0;
    std::uint16_t endWord = 0;
    unsigned lowByteMisses = 0;  // rejected blocks whose CRC word is right in its low byte
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = scratch.path().string() + "/root";
        doc = root + "/B/geoworks/document";
        makeDir(root);
        makeDir(root + "/B");
        makeDir(root + "/B/geoworks");
        makeDir(doc);
        makeDir(doc + "/ARCHIVE");
        makeDir(root + "/C");
        writeFile(doc + "/NOTES.TXT", "hello\r\n");
        config.root = root;
    }

    void TearDown() override { hangUp(); }

    void start() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        host = fds[0];
        deviceEnd = fds[1];
        if (!device) device = std::make_unique<Device>(config);
        serving = std::thread([this] { end = device->serve(deviceEnd); });
    }

    // Starts and moves to the folder the host's start-up exchange picks.
    void startInDocument() {
        start();
        ASSERT_EQ(command(testkit::kStartDir), "B:\\geoworks\\document>;");
    }

    void hangUp() {
        if (host < 0) return;
        close(host);
        host = -1;
        serving.join();
        close(deviceEnd);
    }

    void send(std::string_view b) { writeBytes(host, b); }
    void send(std::initializer_list<std::uint8_t> b) { send(text(Block(b))); }
    std::string recv(std::size_t n) { return readBytes(host, n); }
    std::string command(std::string_view line) {
        send(line);
        return readReply(host);
    }
    void expect(std::string_view want) { EXPECT_EQ(hex(recv(want.size())), hex(want)); }
    void expect(std::initializer_list<std::uint8_t> want) { expect(text(Block(want))); }

    std::uint8_t byte() {
        const std::string b = recv(1);
        if (b.empty()) {
            if (!timedOut) ADD_FAILURE() << "the device went silent";
            timedOut = true;
            return 0;
        }
        return static_cast<std::uint8_t>(b[0]);
    }

    std::uint16_t word() {
        std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }

    // The receiving side of a file body, as a correct host does it. beforeVerdict,
    // if given, runs before the verdict on each block, with the block's number from 1.
    void receiveBody(Received& r, const std::function<void(unsigned)>& beforeVerdict = {}) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(byte()) << (8 * i);
        long long remaining = size;
        while (remaining > 0 && !timedOut) {
            while (byte() != kBlockStart && !timedOut) {
                send({kReject});
                ++r.strays;
            }
            std::string data;
            for (std::uint8_t b = byte(); b != kBlockEnd && !timedOut; b = byte()) {
                data.push_back(static_cast<char>(b == kEscape ? static_cast<std::uint8_t>(byte() - 3) : b));
            }
            const std::uint16_t crc = word();
            if (beforeVerdict) beforeVerdict(static_cast<unsigned>(r.marks.size() + 1));
            if (crc == crc16(unsignedBytes(data))) {
                send({kAccept});
                r.marks += '#';
                r.data += data;
                remaining -= static_cast<long long>(data.size());
            } else {
                send({kReject});
                r.marks += 'x';
                if ((crc & 0xFF) == (crc16(unsignedBytes(data)) & 0xFF)) ++r.lowByteMisses;
            }
        }
        r.endWord = word();
        send({static_cast<std::uint8_t>(r.endWord == 0 ? 0x00 : 0x01)});
    }

    // A whole get: request, every announced file, EBON and its reply.
    std::vector<Received> download(const std::string& name) {
        std::vector<Received> files;
        send(xf(0x04, name));
        byte();  // ignored by the host
        while (byte() == 0xFF && !timedOut) {
            byte();  // ignored
            Received r;
            for (std::uint8_t c = byte(); c != 0x00 && !timedOut; c = byte()) r.name += static_cast<char>(c);
            send({kAccept});
            receiveBody(r);
            files.push_back(r);
        }
        send(kEbon);
        EXPECT_EQ(readReply(host), "OK;");
        return files;
    }

    // The sending side of a put after the go-ahead; returns the verdict marks, and
    // "!" for a verdict that is neither accept nor reject, at which a host gives up.
    std::string sendBody(std::string_view data) {
        std::string marks;
        send(dword(static_cast<std::uint32_t>(data.size())));
        for (std::size_t at = 0; at < data.size() && !timedOut;) {
            const std::size_t n = std::min(kChunkSize, data.size() - at);
            const std::span<const std::uint8_t> chunk = unsignedBytes(data.substr(at, n));
            send(text(encodeBlock(chunk, crc16(chunk))));
            const std::uint8_t verdict = byte();
            if (verdict == kAccept) {
                marks += '#';
                at += n;
            } else if (verdict == kReject) {
                marks += 'x';
            } else {
                EXPECT_EQ(verdict, 0x00);
                return marks + "!";
            }
        }
        send({0x00, 0x00});
        EXPECT_EQ(byte(), 0x00);  // end answer
        return marks;
    }

    // A whole put; returns the marks, or "refused".
    std::string upload(const std::string& name, std::string_view data) {
        send(xf(0x01, name));
        std::string marks = byte() == 0xFF ? sendBody(data) : "refused";
        send(kEbon);
        EXPECT_EQ(readReply(host), "OK;");
        return marks;
    }

    testkit::ScratchDir scratch;
    std::string root, doc;
    Config config;
    std::unique_ptr<Device> device;
    int host = -1;
    int deviceEnd = -1;
    std::thread serving;
    Device::End end = Device::End::kDisconnected;
    bool timedOut = false;
};

TEST_F(DeviceTest, DownloadGoesOnTheWireByteForByte) {
    writeFile(doc + "/T.BIN", "\x00\x01\x02\x03\x04\xff"s);
    startInDocument();
    send(xf(0x04, "t.bin"));
    expect("\x06\xff\x00"s + "T.BIN" + '\0');  // name as stored
    send({0xFF});
    expect({0x06, 0x00, 0x00, 0x00,  // size
            0x01, 0x00, 0x03, 0x04, 0x03, 0x05, 0x03, 0x06, 0x04, 0xFF, 0x02, 0x5D, 0xCC});
    send({0xFF});
    expect({0x00, 0x00});  // end-of-transfer word
    send({0x00});
    expect({0x00});  // no further file
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\geoworks\\document>;");
    EXPECT_EQ(device->stats().filesSent, 1u);
}

TEST_F(DeviceTest, ResendsARejectedBlockUnchanged) {
    writeFile(doc + "/T.BIN", "\x41\x02\xff");
    startInDocument();
    send(xf(0x04, "T.BIN"));
    recv(3 + 6);  // first byte, announcement, name
    send({0xFF});
    const std::string block = "\x01\x41\x03\x05\xff\x02\x0f\x52";
    expect(dword(3) + block);
    send({kReject});
    expect(block);
    send({kAccept});
    expect({0x00, 0x00});
    send({0x00});
    expect({0x00});
    EXPECT_EQ(device->stats().rejectsReceived, 1u);
    EXPECT_EQ(device->stats().blocksSent, 2u);
}

TEST_F(DeviceTest, UploadOfThreeBytes41_02_FFIsStoredIntact) {
    startInDocument();
    send(xf(0x01, "UP.BIN"));
    expect({0xFF});  // go-ahead
    send(dword(3) + "\x01\x41\x03\x05\xff\x02\x0f\x52");
    expect({0xFF});  // accepted
    send({0x00, 0x00});
    expect({0x00});  // end answer for a zero word
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(hex(readFile(doc + "/UP.BIN")), "41 02 ff");
    EXPECT_EQ(device->stats().filesReceived, 1u);
}

TEST_F(DeviceTest, UploadsOfEveryShapeArriveWhole) {
    const struct {
        const char* name;
        std::size_t size;
        const char* marks;
    } cases[] = {
        {"EMPTY.DAT", 0, ""},      {"ONE.DAT", 1, "#"},
        {"EXACT.DAT", 2048, "##"},                                   // two full blocks, no empty third
        {"ODD.DAT", 1025, "##"},   {"C:\\SYSTEM.DAT", 3000, "###"},  // another drive, by full path
        {"notes.txt", 5, "#"},                                       // replaces NOTES.TXT under its own name
    };
    startInDocument();
    for (const auto& c : cases) {
        EXPECT_EQ(upload(c.name, pattern(c.size)), c.marks) << c.name;
    }
    EXPECT_EQ(readFile(doc + "/EMPTY.DAT").size(), 0u);
    EXPECT_EQ(readFile(doc + "/EXACT.DAT"), pattern(2048));
    EXPECT_EQ(readFile(doc + "/ODD.DAT"), pattern(1025));
    EXPECT_EQ(readFile(root + "/C/SYSTEM.DAT"), pattern(3000));
    EXPECT_EQ(readFile(doc + "/NOTES.TXT"), pattern(5));
    EXPECT_FALSE(exists(doc + "/notes.txt"));
}

TEST_F(DeviceTest, UploadIsRefusedForNamesOutsideOrUnusable) {
    const std::string outside = scratch.path().string() + "/outside";
    makeDir(outside);
    symlink(outside.c_str(), (doc + "/LINK").c_str());
    symlink((outside + "/F.TXT").c_str(), (doc + "/DANGLING.TXT").c_str());
    const std::string names[] = {
        "..\\..\\..\\ESCAPE.TXT",  // one level above B:\ .
        "B:\\..\\ESCAPE.TXT",
        "\\..\\ESCAPE.TXT",
        "/tmp/ESCAPE.TXT",
        "..//ESCAPE.TXT",
        "LINK\\ESCAPE.TXT",  // a link to a folder outside
        "DANGLING.TXT",      // a link that would create its target
        "NODIR\\NEW.TXT",
        "Q:\\NEW.TXT",
        "ARCHIVE",  // a directory
        "*.TXT",
        "BELL\x07.TXT",
        "B:",
        "",
        std::string(3000, 'N'),  // longer than any argument
    };
    startInDocument();
    for (const std::string& name : names) {
        EXPECT_EQ(upload(name, "x"), "refused") << name.substr(0, 40);
    }
    EXPECT_EQ(entries(scratch.path()).size(), 2u);  // root and outside only
    EXPECT_TRUE(entries(outside).empty());
    EXPECT_EQ(entries(doc).size(), 4u);  // ARCHIVE, LINK, DANGLING.TXT, NOTES.TXT
    EXPECT_EQ(device->stats().filesReceived, 0u);
}

TEST_F(DeviceTest, DownloadSendsEveryMatchOfAPatternInNameOrder) {
    writeFile(doc + "/b.txt", "");
    writeFile(doc + "/A.TXT", pattern(1025));
    writeFile(doc + "/C.BIN", pattern(10));
    writeFile(doc + "/ARCHIVE/D.TXT", pattern(10));
    symlink("NOTES.TXT", (doc + "/LINK.TXT").c_str());  // matches, but links are never offered
    startInDocument();
    std::vector<Received> got = download("*.TXT");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "A.TXT");
    EXPECT_EQ(got[0].data, pattern(1025));
    EXPECT_EQ(got[0].marks, "##");  // 1024 and 1
    EXPECT_EQ(got[1].name, "b.txt");
    EXPECT_EQ(got[1].marks, "");
    EXPECT_EQ(got[2].name, "NOTES.TXT");

    ASSERT_EQ(download("ARCHIVE\\?.TXT").size(), 1u);
    EXPECT_TRUE(download("*.XYZ").empty());
    EXPECT_TRUE(download("..\\..\\..\\*").empty());
    EXPECT_TRUE(download("ARCHIVE").empty());  // a directory is no file
}

TEST_F(DeviceTest, FullNamesCarryTheDeviceDirectory) {
    config.fullNames = true;
    startInDocument();
    std::vector<Received> got = download("notes.txt");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "B:\\geoworks\\document\\NOTES.TXT");
    EXPECT_EQ(got[0].data, "hello\r\n");
}

TEST_F(DeviceTest, DownloadStopsWhenTheHostLeavesIt) {
    startInDocument();
    // An announcement answered with anything but 0xFF: nothing more is sent.
    send(xf(0x04, "NOTES.TXT"));
    recv(3 + 10);
    send({0x00});
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");

    // A command where a verdict is due ends the download; the command is served.
    send(xf(0x04, "NOTES.TXT"));
    recv(3 + 10);
    send({0xFF});
    recv(4 + 11);  // size and the block
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\geoworks\\document>;");
    EXPECT_EQ(device->stats().protocolErrors, 2u);
    EXPECT_EQ(device->stats().filesSent, 0u);
}

TEST_F(DeviceTest, ReceiverRejectsEachByteBeforeABlockStart) {
    startInDocument();
    send(xf(0x01, "UP.BIN"));
    expect({0xFF});
    send(dword(3) + "\x00\x7f\x02"s);
    expect({0x01, 0x01, 0x01});
    send({0x01, 0x41, 0x03, 0x05, 0xFF, 0x02, 0x0F, 0x52});
    expect({0xFF});
    send({0x00, 0x00});
    expect({0x00});
    send(kEbon);  // the end answer goes out before the file is stored; EBON's reply after
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(hex(readFile(doc + "/UP.BIN")), "41 02 ff");
    EXPECT_EQ(device->stats().strayReceived, 3u);
}

TEST_F(DeviceTest, BadBlocksAreRejectedAndNeverStored) {
    startInDocument();
    send(xf(0x01, "UP.BIN"));
    expect({0xFF});
    send(dword(3));
    send({0x01, 0x41, 0x03, 0x05, 0xFF, 0x02, 0x0F, 0x53});  // CRC off by one
    expect({kReject});
    send("\x01"s.append(kChunkSize + 1, '\x41') + "\x02\x00\x00"s);  // not "x" + string: g++ 12 -O3 warns
    expect({kReject});
    send({0x01, 0x41, 0x03, 0x05, 0xFF, 0x02, 0x0F, 0x52});
    expect({kAccept});
    send({0x01, 0x00});  // a nonzero end-of-transfer word
    expect({0x01});
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_FALSE(exists(doc + "/UP.BIN"));  // dropped: the transfer did not end properly
    EXPECT_EQ(entries(doc).size(), 2u);     // and no temporary file is left
}

// A file that shrinks while it goes still fills its announced size, so the line
// stays in step, but its end-of-transfer word says the body is bad.
TEST_F(DeviceTest, AFileThatShrinksWhileItIsSentEndsWithANonzeroWord) {
    writeFile(doc + "/GROW.BIN", pattern(3000));
    startInDocument();
    send(xf(0x04, "GROW.BIN"));
    ASSERT_EQ(recv(3 + 9), "\x06\xff\x00"s + "GROW.BIN" + '\0');
    send({kAccept});
    Received r;
    receiveBody(r, [&](unsigned block) {
        if (block == 1) {
            ASSERT_EQ(truncate((doc + "/GROW.BIN").c_str(), 1500), 0);
        }
    });
    EXPECT_EQ(r.marks, "###");
    EXPECT_EQ(r.data.size(), 3000u);
    EXPECT_EQ(r.data.substr(0, 1500), pattern(1500));
    EXPECT_EQ(r.data.back(), '\0');
    EXPECT_NE(r.endWord, 0u);
    expect({0x00});  // no further file
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(device->stats().filesSentShort, 1u);
    EXPECT_EQ(device->stats().filesSent, 0u);
    EXPECT_EQ(device->stats().protocolErrors, 0u);  // the host answered the word with 0x01
}

TEST_F(DeviceTest, UploadStoresNoMoreThanTheAnnouncedSize) {
    startInDocument();
    send(xf(0x01, "UP.BIN"));
    expect({0xFF});
    const Block five = {0x41, 0x42, 0x43, 0x44, 0x45};
    send(dword(3) + text(encodeBlock(five, crc16(five))));
    expect({kAccept});  // a good block, however long
    send({0x00, 0x00});
    expect({0x00});
    send(kEbon);
    EXPECT_EQ(readReply(host), "OK;");
    EXPECT_EQ(hex(readFile(doc + "/UP.BIN")), "41 42 43");
    EXPECT_EQ(device->stats().excessBytes, 2u);
    EXPECT_EQ(device->stats().filesReceived, 1u);
}

// Uploads must fit in the free space the device reports, and FS follows what
// was stored and deleted. A file that does not fit is given up at its first
// block, which the host cannot take for success; the old file stays as it was.
TEST_F(DeviceTest, UploadsMustFitTheFreeSpace) {
    const struct {
        std::string command;  // sent before the upload, if any
        const char* name;
        std::size_t size;
        std::string marks;        // of the upload; "!" where the device gave up
        unsigned long long free;  // what FS reports afterwards
    } steps[] = {
        {"", "NOTES.TXT", 150000, "!", 65536},  // the old 7 bytes stay
        {"", "NEW1.DAT", 40000, std::string(40, '#'), 25536},
        {"", "NEW2.DAT", 30000, "!", 25536},
        {"", "NEW1.DAT", 50000, std::string(49, '#'), 15536},  // its old 40,000 bytes make room
        {testkit::delCommand("NEW1.DAT"), "NEW3.DAT", 65536, std::string(64, '#'), 0},
        {"", "NEW4.DAT", 0, "refused", 0},  // no room even for an empty new file
        {"", "NOTES.TXT", 7, "#", 0},       // but the old file can be replaced
    };
    config.freeSpace = 65536;
    startInDocument();
    for (const auto& step : steps) {
        if (!step.command.empty()) command(step.command);
        EXPECT_EQ(upload(step.name, pattern(step.size)), step.marks) << step.name << " " << step.size;
        EXPECT_EQ(command(testkit::kFreeSpace),
                  std::to_string(step.free) + " bytes free on drive B:\nB:\\geoworks\\document>;")
            << step.name;
    }
    EXPECT_EQ(readFile(doc + "/NOTES.TXT"), pattern(7));
    EXPECT_FALSE(exists(doc + "/NEW1.DAT"));
    EXPECT_FALSE(exists(doc + "/NEW2.DAT"));
    EXPECT_EQ(readFile(doc + "/NEW3.DAT"), pattern(65536));
    EXPECT_EQ(entries(doc).size(), 3u);  // ARCHIVE, NOTES.TXT, NEW3.DAT: no temporary file left
    const std::string listing = command(testkit::kList);
    EXPECT_EQ(listing.find("NEW2.DAT"), std::string::npos);
    EXPECT_EQ(device->stats().storesFailed, 3u);
    EXPECT_EQ(device->stats().filesReceived, 4u);
}

TEST_F(DeviceTest, HangupDuringUploadLeavesNothingAndTheNextSessionStartsAfresh) {
    startInDocument();
    send(xf(0x01, "PART.BIN"));
    expect({0xFF});
    send(dword(2000) + "\x01\x41\x42");
    hangUp();
    EXPECT_EQ(end, Device::End::kHangup);
    EXPECT_EQ(entries(doc).size(), 2u);  // ARCHIVE and NOTES.TXT

    start();
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\>;");
}

TEST_F(DeviceTest, RejectBlocksCountsUploadBlocksOverTheWholeRun) {
    config.faults.rejectBlocks = {2, 4, 5};
    startInDocument();
    EXPECT_EQ(upload("ONE.BIN", pattern(3500)), "#x##x#");  // blocks 1-4
    EXPECT_EQ(upload("TWO.BIN", pattern(100)), "x#");       // block 5
    EXPECT_EQ(readFile(doc + "/ONE.BIN"), pattern(3500));
    EXPECT_EQ(device->stats().rejectsSent, 3u);
    EXPECT_EQ(device->stats().blocksReceived, 8u);
}

TEST_F(DeviceTest, InjectedFaultsAreRepeatableAndCaughtByACorrectHost) {
    writeFile(doc + "/BIG.BIN", pattern(20000));
    config.faults.seed = 42;
    config.faults.corruptData = 0.3;
    config.faults.corruptCrc = 0.2;
    config.faults.stray = 0.3;
    config.faults.rejectRate = 0.25;
    config.faults.corruptHigh = 0.3;
    config.faults.corruptReceived = 0.3;

    // Each run: one download, then two uploads; the marks of all three. With
    // noise, an EBON first takes it in before the transfers.
    auto run = [&](const std::string& name, std::uint64_t noiseBytes = 0) {
        config.transcriptPath = scratch.path().string() + "/" + name + ".transcript";
        config.statsPath = scratch.path().string() + "/" + name + ".stats";
        config.faults.noiseBytes = noiseBytes;
        device.reset();
        start();
        if (noiseBytes != 0) {
            const std::string reply = command(testkit::kEbon);
            EXPECT_EQ(reply.size(), noiseBytes + 3) << "noise holds no ';'";
            EXPECT_TRUE(reply.ends_with("OK;")) << reply;
        }
        std::vector<Received> got = download("B:\\geoworks\\document\\BIG.BIN");
        std::string marks = got.empty() ? "none" : got[0].marks;
        marks += ' ';  // appended one by one: g++ 12 takes " " + ... for an overlapping copy
        marks += upload("BACK1.BIN", pattern(9000, 3));
        marks += ' ';
        marks += upload("BACK2.BIN", pattern(9000, 5));
        hangUp();
        device.reset();  // closes the transcript
        EXPECT_EQ(got.size(), 1u);
        if (!got.empty()) got[0].marks = marks + " " + std::to_string(got[0].lowByteMisses);
        return got.empty() ? Received {} : got[0];
    };

    Received first = run("first");
    Received second = run("second");
    EXPECT_EQ(first.data, pattern(20000));
    EXPECT_EQ(readFile(root + "/B/BACK1.BIN"), pattern(9000, 3));
    EXPECT_EQ(readFile(root + "/B/BACK2.BIN"), pattern(9000, 5));
    EXPECT_EQ(first.marks, second.marks);
    EXPECT_NE(first.marks.find('x'), std::string::npos);
    EXPECT_GT(first.strays, 0u);
    EXPECT_EQ(readFile(scratch.path().string() + "/first.transcript"),
              readFile(scratch.path().string() + "/second.transcript"));

    const std::optional<Stats> read = readStats(scratch.path().string() + "/first.stats");
    ASSERT_TRUE(read);
    const Stats& stats = *read;
    EXPECT_EQ(stats.rejectsReceived, stats.dataCorruptions + stats.crcCorruptions + stats.highCorruptions);
    EXPECT_GT(stats.highCorruptions, 0u);
    // Each of those would pass a CRC compared on its low byte alone (as may, by
    // chance, a block of the other kinds).
    EXPECT_GE(first.lowByteMisses, stats.highCorruptions);
    EXPECT_EQ(stats.blocksSent, 20 + stats.rejectsReceived);
    EXPECT_EQ(stats.strayBytes, first.strays);
    EXPECT_GT(stats.receivedCorruptions, 0u);
    EXPECT_GT(stats.rejectsInjected, 0u);
    EXPECT_EQ(stats.rejectsSent, stats.rejectsInjected + stats.receivedCorruptions);
    EXPECT_EQ(stats.blocksReceived, 2 * 9 + stats.rejectsSent);
    EXPECT_EQ(stats.filesSent, 1u);
    EXPECT_EQ(stats.filesReceived, 2u);
    EXPECT_EQ(stats.protocolErrors, 0u);

    // The noise has a stream of its own: the block faults of the seed stay.
    EXPECT_EQ(run("noisy", 200).marks, first.marks);

    config.faults.seed = 43;
    EXPECT_NE(run("third").marks, first.marks);
}

// A paced line is no faster than a real one either way: a put's blocks are
// taken in at the line rate before they are answered, and a get's go out so.
TEST_F(DeviceTest, PaceHoldsBothDirectionsToTheLineRate) {
    config.paceBps = 96000;  // 104 us a byte
    writeFile(doc + "/DOWN.BIN", pattern(3000));
    startInDocument();
    // The time a file body takes on the line: the size, the blocks, the end word.
    auto lineTime = [&](std::string_view data) {
        std::size_t bytes = 4 + 2;
        for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
            const std::span<const std::uint8_t> chunk = unsignedBytes(data.substr(at, kChunkSize));
            bytes += encodeBlock(chunk, 0).size();
        }
        return std::chrono::microseconds(bytes * 10'000'000 / config.paceBps);
    };
    // Not quite all of it: the first byte of each burst goes at once, and a device held
    // up past a byte's time (a loaded machine) starts its count afresh. An unpaced line
    // takes a few milliseconds for all of it.
    auto atLeast = [&](std::string_view data) { return lineTime(data) * 9 / 10; };

    const std::string up = pattern(3000, 3);
    auto started = Clock::now();
    EXPECT_EQ(upload("UP.BIN", up), "###");
    EXPECT_GE(Clock::now() - started, atLeast(up));
    EXPECT_EQ(readFile(doc + "/UP.BIN"), up);

    started = Clock::now();
    std::vector<Received> got = download("DOWN.BIN");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, pattern(3000));
    EXPECT_GE(Clock::now() - started, atLeast(pattern(3000)));
}

TEST_F(DeviceTest, TranscriptHasOneLinePerDirection) {
    config.transcriptPath = scratch.path().string() + "/t";
    start();
    EXPECT_EQ(command(testkit::kEbon), "OK;");
    send(testkit::kDisconnect);
    expect({';'});
    hangUp();
    device.reset();
    EXPECT_EQ(readFile(scratch.path().string() + "/t"), ("> 1b 45 42 4f 4e 21\n"
                                                         "< 4f 4b 3b\n"
                                                         "> 1b 45 58\n"
                                                         "< 3b\n"
                                                         "# hangup\n"));
}

TEST_F(DeviceTest, CommandsWorkOnTheServedFolder) {
    const struct {
        std::string command;
        const char* reply;
    } steps[] = {
        {testkit::kGetCwd, "B:\\>;"},
        {testkit::cdCommand("geoworks\\DOCUMENT"), "B:\\geoworks\\document>;"},
        {testkit::mkdirCommand("new"), "Directory created\nB:\\geoworks\\document>;"},
        {testkit::mkdirCommand("NEW"), "Directory already exists\nB:\\geoworks\\document>;"},
        {testkit::mkdirCommand("NOTES.TXT"), "File exists\nB:\\geoworks\\document>;"},
        {testkit::copyCommand("notes.txt", "new"), "1 file(s) copied\nB:\\geoworks\\document>;"},
        {testkit::copyCommand("NOTES.TXT", "COPY.TXT"), "1 file(s) copied\nB:\\geoworks\\document>;"},
        {testkit::copyCommand("NOTES.TXT", "notes.txt"), "File cannot be copied onto itself\nB:\\geoworks\\document>;"},
        {testkit::copyCommand("NONE.TXT", "X.TXT"), "File not found\nB:\\geoworks\\document>;"},
        {testkit::renCommand("COPY.TXT", "MOVED.TXT"), "File renamed\nB:\\geoworks\\document>;"},
        {testkit::renCommand("MOVED.TXT", "NOTES.TXT"), "File exists\nB:\\geoworks\\document>;"},
        {testkit::renCommand("moved.txt", "Moved.Txt"), "File renamed\nB:\\geoworks\\document>;"},
        {testkit::renCommand("Moved.Txt", "..\\..\\..\\OUT.TXT"), "Path not found\nB:\\geoworks\\document>;"},
        {testkit::delCommand("MOVED.TXT"), "File deleted\nB:\\geoworks\\document>;"},
        {testkit::delCommand("MOVED.TXT"), "File not found\nB:\\geoworks\\document>;"},
        {testkit::delCommand("new"), "Access denied\nB:\\geoworks\\document>;"},
        {testkit::rmdirCommand("new"), "Directory not empty\nB:\\geoworks\\document>;"},
        {testkit::delCommand("new\\NOTES.TXT"), "File deleted\nB:\\geoworks\\document>;"},
        {testkit::rmdirCommand("new"), "Directory removed\nB:\\geoworks\\document>;"},
        {testkit::rmdirCommand("new"), "Directory not found\nB:\\geoworks\\document>;"},
        {testkit::cdCommand("ARCHIVE"), "B:\\geoworks\\document\\ARCHIVE>;"},
        {testkit::rmdirCommand("..\\ARCHIVE"), "Cannot remove current directory\nB:\\geoworks\\document\\ARCHIVE>;"},
        {testkit::cdCommand("..\\..\\..\\.."), "Invalid directory\nB:\\geoworks\\document\\ARCHIVE>;"},
        {testkit::cdCommand("Q:"), "Invalid drive\nB:\\geoworks\\document\\ARCHIVE>;"},
        {testkit::cdCommand("C:"), "C:\\>;"},
        {testkit::kFreeSpace, "123456 bytes free on drive C:\nC:\\>;"},
        {testkit::kDrives, "Drives: B: C:\nC:\\>;"},
        {"\033RF!", "Required parameter missing\nC:\\>;"},
        {"\033MVa!!", "Required parameter missing\nC:\\>;"},
        {testkit::kEbon, "OK;"},
    };
    config.freeSpace = 123456;
    start();
    for (const auto& s : steps) EXPECT_EQ(command(s.command), s.reply) << s.command.substr(1);
    EXPECT_EQ(readFile(doc + "/Moved.Txt").size(), 0u);  // deleted again
    EXPECT_EQ(readFile(doc + "/NOTES.TXT"), "hello\r\n");
    EXPECT_EQ(entries(doc).size(), 2u);
}

TEST_F(DeviceTest, ListingEndsWithThePromptAndHidesWhatCannotBeReached) {
    writeFile(doc + "/.hidden", "A");
    writeFile(doc + "/odd;name", "AB");
    symlink("/etc", (doc + "/LINK").c_str());
    config.crlf = true;
    startInDocument();
    std::string listing = command(testkit::kList);
    EXPECT_EQ(listing.find(';'), listing.size() - 1);  // a ';' in a name must not end the reply
    EXPECT_NE(listing.find("odd?name"), std::string::npos);
    EXPECT_NE(listing.find("NOTES.TXT"), std::string::npos);
    EXPECT_NE(listing.find("ARCHIVE"), std::string::npos);
    EXPECT_EQ(listing.find("hidden"), std::string::npos);
    EXPECT_EQ(listing.find("LINK"), std::string::npos);
    EXPECT_EQ(listing.find("\n\n"), std::string::npos);  // every line end is CR LF
    const std::string tail = "\r\nB:\\geoworks\\document>;";
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);
}

TEST_F(DeviceTest, SkipsWhatIsNoCommand) {
    start();
    // Stray bytes, an unknown code, a command cut short by a new ESC.
    send("garbage\x01\x02\xff"s + "\x1bQZ" + "\033CDgeo");
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\>;");
    // An argument beyond every limit is read through, refused, and forgotten.
    EXPECT_EQ(command(testkit::cdCommand(std::string(100000, 'a'))), "Name too long\nB:\\>;");
    // A transfer request with a direction that does not exist.
    send("\x1bXF"s + '\x07' + "x" + '\0');
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\>;");
    EXPECT_TRUE(silent(host));
}

TEST_F(DeviceTest, DisconnectAnswersOneByteAndStartsOver) {
    startInDocument();
    send(testkit::kDisconnect);
    expect({';'});
    EXPECT_TRUE(silent(host));
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\>;");
}

TEST_F(DeviceTest, NotesAHostOutOfStep) {
    startInDocument();
    send("\x1bXF"s + '\x04' + "NONE" + '\0');  // no EBOFF first
    expect({0x06, 0x00});
    EXPECT_EQ(command(testkit::kGetCwd), "B:\\geoworks\\document>;");  // no EBON after it
    EXPECT_EQ(device->stats().protocolErrors, 2u);
}

}  // namespace
}  // namespace tidelink::sim
