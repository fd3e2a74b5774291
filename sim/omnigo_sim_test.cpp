// The omnigo-sim program itself, started as a child and driven over its pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <thread>

#include "crc.h"
#include "test_support.h"
#include "testkit/files.h"
#include "testkit/wire.h"

namespace tidelink::sim {
namespace {

using namespace test_support;
using namespace std::string_literals;
using namespace testkit;

// Waits until the file at path holds text (any text if text is empty).
std::string waitForFile(const std::string& path, const std::string& text = "") {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
        const std::string content = readFile(path);
        if (!content.empty() && content.find(text) != std::string::npos) return content;
        if (Clock::now() > until) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int openRaw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t {};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

std::string linePath(const std::string& pathFile) {
    std::string text = waitForFile(pathFile, "\n");
    return text.substr(0, text.find('\n'));
}

std::string command(int fd, std::string_view text) {
    writeBytes(fd, text);
    return readReply(fd);
}

class ProgramTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) { return scratch.path().string() + "/" + name; }
    testkit::ScratchDir scratch;
};

TEST_F(ProgramTest, RefusesBadOptionsWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {},                                     // no root
        {"--root"},                             // no value
        {"--root", "r", "--reject-rate", "1"},  // every block rejected forever
        {"--root", "r", "--corrupt-data", "-0.1"},
        {"--root", "r", "--corrupt-crc", "x"},
        {"--root", "r", "--stray", "1.5"},
        {"--root", "r", "--reject-blocks", "1,,2"},
        {"--root", "r", "--reject-blocks", "0"},
        {"--root", "r", "--pace", "0"},
        {"--root", "r", "--speed", "12345"},
        {"--root", "r", "--seed", "-1"},
        {"--root", "r", "--once=yes"},
        {"--root", "r", "--stale", "\\q"},
        {"--root", "r", "--noise-ms", "soon"},
        {"--root", "r", "--silent-after", "-1"},
    };
    for (const auto& args : cases) {
        Sim sim(args, at("bad"));
        EXPECT_EQ(sim.wait(), 2) << (args.empty() ? "(none)" : args[0] + " " + args.back());
        EXPECT_FALSE(readFile(at("bad.err")).empty());
    }
    Sim help({"--help"}, at("help"));
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(readFile(at("help.out")).find("omnigo-sim --demo"), std::string::npos);
    Sim version({"--version"}, at("version"));
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(readFile(at("version.out")), "omnigo-sim " OMNIGO_SIM_VERSION "\n");
}

TEST_F(ProgramTest, OnceServesOneHostAndEndsWhenItHangsUp) {
    Sim sim({"--demo", "--root", at("root"), "--once", "--path-file", at("path"), "--stats", at("stats")}, at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(readFile(at("sim.out")), path + "\n");

    int fd = openRaw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
    EXPECT_EQ(command(fd, testkit::kStartDir), "B:\\geoworks\\document>;");
    std::string listing = command(fd, testkit::kList);
    EXPECT_NE(listing.find("LOGO.BMP"), std::string::npos);
    EXPECT_NE(listing.find("NOTES.TXT"), std::string::npos);
    writeBytes(fd, testkit::kDisconnect);
    EXPECT_EQ(hex(readBytes(fd, 1)), "3b");
    close(fd);

    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(at("path")));
    EXPECT_NE(waitForFile(at("stats")).find("files_sent 0"), std::string::npos);
}

TEST_F(ProgramTest, AHostThatVanishesMidTransferLeavesNothingForTheNext) {
    Sim sim({"--demo", "--root", at("root"), "--path-file", at("path"), "--transcript", at("t")}, at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());

    int first = openRaw(path);
    ASSERT_GE(first, 0);
    writeBytes(first, testkit::downloadRequest("B:\\geoworks\\document\\LOGO.BMP"));
    EXPECT_EQ(hex(readBytes(first, 3)), "06 ff 00");
    EXPECT_EQ(readBytes(first, 9), "LOGO.BMP"s + '\0');
    writeBytes(first, "\xff");
    EXPECT_EQ(hex(readBytes(first, 4)), "b8 0b 00 00");  // 3000 bytes; the block stays unread
    close(first);
    ASSERT_NE(waitForFile(at("t"), "# hangup").size(), 0u);

    int second = openRaw(path);
    ASSERT_GE(second, 0);
    EXPECT_EQ(command(second, testkit::kEbon), "OK;");
    EXPECT_EQ(command(second, testkit::kGetCwd), "B:\\>;");  // a fresh session
    close(second);
    ASSERT_NE(waitForFile(at("t"), "# hangup\n> 1b 45 42 4f 4e 21\n< 4f 4b 3b").size(), 0u);

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(exists(at("path")));
}

// A handheld does not see the host close its port: what the first host leaves, the
// next one finds, unless --fresh-start asks for today's fresh session. A block of an
// upload cut in the middle is finished by the next host's bytes.
TEST_F(ProgramTest, TheNextHostFindsTheDeviceWhereTheLastOneLeftIt) {
    const std::string partial = testkit::block("ABCD");
    const std::string head = partial.substr(0, 3);  // the block start and "AB"
    const struct {
        const char* name;
        std::string left;   // what the first host sends before it closes, after EBON
        bool answered;      // the device answers what the first host sent
        std::string next;   // what the second host sends first
        std::string heard;  // and hears back, remembering; with --fresh-start: freshHeard
        std::string freshHeard;
        bool stored;  // X.TXT holds ABCD, remembering
    } rows[] = {
        {"a changed folder", testkit::cdCommand("geoworks"), true, testkit::kGetCwd, "B:\\geoworks>;", "B:\\>;", false},
        {"a command cut short", "\033RFNOTES", false, testkit::kGetCwd, "B:\\>;", "B:\\>;", false},
        {"an upload inside its block", testkit::uploadRequest("X.TXT") + testkit::le32(4) + head, false,
         partial.substr(3) + testkit::le16(0), "\xff\x00"s, "", true},
    };
    for (const auto& row : rows) {
        for (const bool fresh : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (fresh ? ", --fresh-start" : ""));
            std::vector<std::string> args = {"--demo",   "--root",       at("root"), "--path-file",
                                             at("path"), "--transcript", at("t")};
            if (fresh) args.push_back("--fresh-start");
            Sim sim(args, at("sim"));
            const std::string path = linePath(at("path"));
            ASSERT_FALSE(path.empty());
            int first = openRaw(path);
            ASSERT_GE(first, 0);
            EXPECT_EQ(command(first, testkit::kEbon), "OK;");
            writeBytes(first, row.left);
            if (row.answered) readReply(first);
            if (row.left.find("\033XF") != std::string::npos) {
                EXPECT_EQ(hex(readBytes(first, 1)), "ff");
            }
            close(first);
            ASSERT_FALSE(waitForFile(at("t"), "# hangup").empty());

            int second = openRaw(path);
            ASSERT_GE(second, 0);
            writeBytes(second, row.next);
            const std::string expected = fresh ? row.freshHeard : row.heard;
            EXPECT_EQ(hex(readBytes(second, expected.size())), hex(expected));
            EXPECT_TRUE(silent(second));
            EXPECT_EQ(command(second, testkit::kEbon), "OK;");
            EXPECT_EQ(readFile(at("root") + "/B/X.TXT"), row.stored && !fresh ? "ABCD" : "");
            close(second);
            sim.signal(SIGTERM);
            EXPECT_EQ(sim.wait(), 0);
            unlink(at("path").c_str());
            std::filesystem::remove_all(at("root"));
        }
    }
}

// What a host sent before it closed the line is the handheld's to take in, and what it
// answers then reaches no one: the next host hears nothing of it.
TEST_F(ProgramTest, AHostsLastBytesAreTakenInBeforeTheNextHost) {
    Sim sim({"--demo", "--root", at("root"), "--pace", "115200", "--path-file", at("path"), "--transcript", at("t")},
            at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    int first = openRaw(path);
    ASSERT_GE(first, 0);
    writeBytes(first, testkit::uploadRequest("X.TXT"));
    EXPECT_EQ(hex(readBytes(first, 1)), "ff");
    const std::string body = testkit::le32(1024) + testkit::block(std::string(1024, 'A')) + testkit::le16(0);
    // The device takes the first part in at the line's pace while the rest waits.
    writeBytes(first, body.substr(0, 600));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeBytes(first, body.substr(600));
    close(first);
    ASSERT_FALSE(waitForFile(at("t"), "# hangup").empty());

    int second = openRaw(path);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(silent(second)) << "the verdict and the end answer went to no one";
    EXPECT_EQ(command(second, testkit::kEbon), "OK;");
    EXPECT_EQ(readFile(at("root") + "/B/X.TXT"), std::string(1024, 'A'));
    close(second);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// A host that closes the line in the middle of a block it is being sent: the handheld
// sends the rest to no one and waits for the verdict; the next host hears nothing
// until it speaks, and its first command ends the download.
TEST_F(ProgramTest, ADownloadCutMidBlockSendsTheRestToNoOne) {
    Sim sim({"--demo", "--root", at("root"), "--pace", "115200", "--path-file", at("path"), "--transcript", at("t")},
            at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    int first = openRaw(path);
    ASSERT_GE(first, 0);
    writeBytes(first, testkit::downloadRequest("B:\\geoworks\\document\\LOGO.BMP"));
    EXPECT_EQ(readBytes(first, 12), "\x06\xff\x00LOGO.BMP"s + '\0');
    writeBytes(first, "\xff");
    EXPECT_EQ(hex(readBytes(first, 14)).substr(0, 14), "b8 0b 00 00 01");  // 3000 bytes, then the block
    close(first);
    ASSERT_FALSE(waitForFile(at("t"), "# hangup").empty());

    int second = openRaw(path);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(silent(second)) << "the rest of the block went to no one";
    EXPECT_EQ(command(second, testkit::kEbon), "OK;");
    close(second);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// An upload cut before its last block leaves the device reading every later byte as
// the file: no command is answered. Quitting and restarting its transfer program
// (SIGUSR1) is the way out; the host then finds it fresh, the partial file gone.
TEST_F(ProgramTest, ARestartEndsAnUploadThatNoHostCanFinish) {
    Sim sim({"--demo", "--root", at("root"), "--path-file", at("path"), "--transcript", at("t")}, at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    int first = openRaw(path);
    ASSERT_GE(first, 0);
    writeBytes(first, testkit::uploadRequest("X.TXT") + testkit::le32(2000) + testkit::block(std::string(1024, 'A')) +
                          testkit::block(std::string(976, 'B')).substr(0, 500));
    EXPECT_EQ(hex(readBytes(first, 2)), "ff ff");  // the go-ahead, the first block's accept
    close(first);
    ASSERT_FALSE(waitForFile(at("t"), "# hangup").empty());

    int second = openRaw(path);
    ASSERT_GE(second, 0);
    writeBytes(second, testkit::kEbon + testkit::kGetCwd);
    EXPECT_TRUE(silent(second)) << "inside a block: the commands are data";
    sim.signal(SIGUSR1);
    ASSERT_FALSE(waitForFile(at("t"), "# restarted").empty());
    EXPECT_EQ(command(second, testkit::kEbon), "OK;");
    EXPECT_EQ(command(second, testkit::kGetCwd), "B:\\>;");
    close(second);
    EXPECT_FALSE(exists(at("root") + "/B/X.TXT"));
    for (const auto& entry : std::filesystem::directory_iterator(at("root") + "/B")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".omnigo-sim-")) << entry.path();
    }
    EXPECT_TRUE(sim.running());
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// Whatever arrives on fd until it has been quiet for a short while.
std::string readUntilQuiet(int fd) {
    std::string got;
    const auto until = Clock::now() + kDeadline;
    while (!silent(fd) && Clock::now() < until) got += readBytes(fd, 1);
    return got;
}

// Bytes left on the line greet every host before it says anything, escapes
// taken as the bytes they stand for.
TEST_F(ProgramTest, StaleBytesWaitForEveryHost) {
    Sim sim({"--root", at("root"), "--stale", "old;\\xe9\\e", "--path-file", at("path"), "--transcript", at("t")},
            at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    for (int host = 0; host < 2; ++host) {
        int fd = openRaw(path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(hex(readBytes(fd, 6)), "6f 6c 64 3b e9 1b") << "host " << host;
        EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
        close(fd);
        ASSERT_FALSE(
            waitForFile(at("t"), host == 0 ? "# hangup" : "# hangup\n> 1b 45 42 4f 4e 21\n< 4f 4b 3b\n# hangup")
                .empty());
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// Noise as a wrong bit rate gives: bytes, but no ";" that would end a reply, for a
// count of bytes and then for a time; the host's command is answered after it.
TEST_F(ProgramTest, NoiseAtStartUpHoldsNoReplyEnd) {
    const struct {
        std::vector<std::string> args;
        std::size_t atLeast;
        std::chrono::milliseconds lasts;
    } cases[] = {
        {{"--noise-bytes", "300"}, 300, std::chrono::milliseconds(0)},
        {{"--noise-ms", "300"}, 1, std::chrono::milliseconds(300)},
        {{"--noise-bytes", "20", "--noise-ms", "200"}, 21, std::chrono::milliseconds(200)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", at("root"), "--once", "--path-file", at("path")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sim sim(args, at("sim"));
        const std::string path = linePath(at("path"));
        ASSERT_FALSE(path.empty());
        int fd = openRaw(path);
        ASSERT_GE(fd, 0);
        const auto start = Clock::now();
        const std::string reply = command(fd, testkit::kEbon);
        const auto took = Clock::now() - start;
        ASSERT_GE(reply.size(), c.atLeast + 3) << c.args[0];
        EXPECT_EQ(reply.substr(reply.size() - 3), "OK;") << c.args[0];
        EXPECT_GE(took, c.lasts) << c.args[0];
        EXPECT_EQ(command(fd, testkit::kGetCwd), "B:\\>;") << "noise only at start-up";
        close(fd);
        EXPECT_EQ(sim.wait(), 0);
        unlink(at("path").c_str());
    }
}

// A handheld switched off at the far end of a cable: after so many bytes it
// sends nothing more and does nothing the host asks, but the line stays up.
TEST_F(ProgramTest, SilentAfterSoManyBytesKeepsTheLineOpen) {
    const struct {
        const char* bytes;
        const char* heard;
    } cases[] = {
        {"0", ""}, {"5", "OK;B:"},  // the EBON reply and the first two bytes of the next
    };
    for (const auto& c : cases) {
        const std::string transcript = at(std::string("t") + c.bytes);
        Sim sim({"--demo", "--root", at("root"), "--silent-after", c.bytes, "--path-file", at("path"), "--transcript",
                 transcript},
                at("sim"));
        const std::string path = linePath(at("path"));
        ASSERT_FALSE(path.empty());
        int fd = openRaw(path);
        ASSERT_GE(fd, 0);
        writeBytes(fd, testkit::kEbon + testkit::kGetCwd + testkit::delCommand("B:\\geoworks\\document\\NOTES.TXT"));
        // What it sent is on the line before the transcript says it went silent.
        ASSERT_FALSE(waitForFile(transcript, "# silent").empty()) << c.bytes;
        EXPECT_EQ(readUntilQuiet(fd), c.heard) << c.bytes;
        EXPECT_TRUE(exists(at("root") + "/B/geoworks/document/NOTES.TXT")) << c.bytes;
        EXPECT_TRUE(sim.running()) << "still serving";
        close(fd);
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
        unlink(at("path").c_str());
    }
}

// The upload's first verdict after the go-ahead and the size; the rest of the
// file follows only while blocks are accepted. Returns the marks, "!" where the
// device gave up.
std::string put(int fd, const std::string& name, std::size_t size) {
    writeBytes(fd, testkit::uploadRequest(name));
    if (readBytes(fd, 1) != "\xff") return "refused";
    writeBytes(fd, testkit::le32(static_cast<std::uint32_t>(size)));
    std::string marks;
    for (std::size_t at = 0; at < size; at += testkit::kChunkSize) {
        writeBytes(fd, testkit::block(std::string(std::min(testkit::kChunkSize, size - at), 'A')));
        const std::string verdict = readBytes(fd, 1);
        if (verdict != "\xff") return marks + (verdict == "\x00"s ? "!" : "?");
        marks += '#';
    }
    writeBytes(fd, testkit::le16(0));
    readBytes(fd, 1);
    return marks;
}

// A store that fails is never passed off as done: the device gives up on the
// upload, says why on its standard error and counts it.
TEST_F(ProgramTest, AStoreThatFailsIsGivenUpAndReported) {
    Sim sim(
        {"--root", at("root"), "--free-space", "65536", "--once", "--path-file", at("path"), "--stats", at("stats")},
        at("sim"), 2500);  // writes beyond 2,500 bytes of a file fail
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());

    int fd = openRaw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
    EXPECT_EQ(put(fd, "BIG.BIN", 150000), "!");  // does not fit
    EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
    EXPECT_EQ(put(fd, "MID.BIN", 5000), "###!");  // the third block's write fails
    EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
    EXPECT_EQ(put(fd, "LAST.BIN", 3000), "##!");  // so does the last one's, before its verdict
    EXPECT_EQ(command(fd, testkit::kEbon), "OK;");
    EXPECT_EQ(command(fd, testkit::kList).find(".BIN"), std::string::npos);
    close(fd);
    EXPECT_EQ(sim.wait(), 0);

    EXPECT_TRUE(entries(at("root") + "/B").empty());
    const std::string stats = waitForFile(at("stats"));
    EXPECT_NE(stats.find("stores_failed 3\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("files_received 0\n"), std::string::npos) << stats;
    const std::string said = readFile(at("sim.err"));
    EXPECT_NE(said.find("'BIG.BIN' not stored: 150000 bytes do not fit in 65536 bytes free"), std::string::npos)
        << said;
    EXPECT_NE(said.find("'MID.BIN' not stored: write: " + std::string(std::strerror(EFBIG))), std::string::npos)
        << said;
}

TEST_F(ProgramTest, PortModeAnswersOnAnExistingTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    Sim sim({"--root", at("root"), "--port", slave, "--speed", "115200", "--once", "--path-file", at("path")},
            at("sim"));
    ASSERT_EQ(linePath(at("path")), slave);
    EXPECT_EQ(command(master, testkit::kEbon), "OK;");
    EXPECT_EQ(command(master, testkit::kDrives), "Drives: B:\nB:\\>;");  // a bare root gets drive B
    writeBytes(master, testkit::kDisconnect);
    EXPECT_EQ(hex(readBytes(master, 1)), "3b");
    EXPECT_EQ(sim.wait(), 0);  // a serial line shows no hangup: --once ends at EX
    close(master);
}

}  // namespace
}  // namespace tidelink::sim
