// The omnigo-sim program itself, started as a child and driven over its pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <thread>

#include "test_support.h"
#include "testkit/wire.h"

namespace tidelink::sim {
namespace {

using namespace testing;

// Waits until the file at path holds text (any text if text is empty).
std::string waitForFile(const std::string& path, const std::string& text = "") {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
        Bytes b = readFile(path);
        std::string content(b.begin(), b.end());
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
    writeBytes(fd, bytes(text));
    return readReply(fd);
}

class ProgramTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) { return scratch.path() + "/" + name; }
    ScratchDir scratch;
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
    };
    for (const auto& args : cases) {
        Sim sim(args, at("bad"));
        EXPECT_EQ(sim.waitExit(), 2) << (args.empty() ? "(none)" : args[0] + " " + args.back());
        EXPECT_FALSE(readFile(at("bad.err")).empty());
    }
    Sim help({"--help"}, at("help"));
    EXPECT_EQ(help.waitExit(), 0);
    Bytes out = readFile(at("help.out"));
    EXPECT_NE(std::string(out.begin(), out.end()).find("omnigo-sim --demo"), std::string::npos);
}

TEST_F(ProgramTest, OnceServesOneHostAndEndsWhenItHangsUp) {
    Sim sim({"--demo", "--root", at("root"), "--once", "--path-file", at("path"), "--stats", at("stats")}, at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());
    Bytes printed = readFile(at("sim.out"));
    EXPECT_EQ(std::string(printed.begin(), printed.end()), path + "\n");

    int fd = openRaw(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(command(fd, "\033EBON!"), "OK;");
    EXPECT_EQ(command(fd, "\033CDB:\\geoworks\\document!"), "B:\\geoworks\\document>;");
    std::string listing = command(fd, "\033LM!");
    EXPECT_NE(listing.find("LOGO.BMP"), std::string::npos);
    EXPECT_NE(listing.find("NOTES.TXT"), std::string::npos);
    writeBytes(fd, bytes("\033EX"));
    EXPECT_EQ(hex(readBytes(fd, 1)), "3b");
    close(fd);

    EXPECT_EQ(sim.waitExit(), 0);
    EXPECT_FALSE(exists(at("path")));
    EXPECT_NE(waitForFile(at("stats")).find("files_sent 0"), std::string::npos);
}

TEST_F(ProgramTest, AHostThatVanishesMidTransferLeavesNothingForTheNext) {
    Sim sim({"--demo", "--root", at("root"), "--path-file", at("path"), "--transcript", at("t")}, at("sim"));
    const std::string path = linePath(at("path"));
    ASSERT_FALSE(path.empty());

    int first = openRaw(path);
    ASSERT_GE(first, 0);
    writeBytes(first, bytes(testkit::downloadRequest("B:\\geoworks\\document\\LOGO.BMP")));
    EXPECT_EQ(hex(readBytes(first, 3)), "06 ff 00");
    EXPECT_EQ(readBytes(first, 9), bytes("LOGO.BMP") + Bytes {0x00});
    writeBytes(first, {0xFF});
    EXPECT_EQ(hex(readBytes(first, 4)), "b8 0b 00 00");  // 3000 bytes; the block stays unread
    close(first);
    ASSERT_NE(waitForFile(at("t"), "# hangup").size(), 0u);

    int second = openRaw(path);
    ASSERT_GE(second, 0);
    EXPECT_EQ(command(second, "\033EBON!"), "OK;");
    EXPECT_EQ(command(second, "\033CD!"), "B:\\>;");  // a fresh session
    close(second);
    ASSERT_NE(waitForFile(at("t"), "# hangup\n> 1b 45 42 4f 4e 21\n< 4f 4b 3b").size(), 0u);

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0);
    EXPECT_FALSE(exists(at("path")));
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
    EXPECT_EQ(command(master, "\033EBON!"), "OK;");
    EXPECT_EQ(command(master, "\033AD!"), "Drives: B:\nB:\\>;");  // a bare root gets drive B
    writeBytes(master, bytes("\033EX"));
    EXPECT_EQ(hex(readBytes(master, 1)), "3b");
    EXPECT_EQ(sim.waitExit(), 0);  // a serial line shows no hangup: --once ends at EX
    close(master);
}

}  // namespace
}  // namespace tidelink::sim
