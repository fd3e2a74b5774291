#include "link/reply.h"

#include "link/fatal.h"
#include "link/line.h"
#include "testkit/script_peer.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tidelink {
namespace {

using testkit::ScriptPeer;
using testkit::send;

TEST(ReadReply, StoresTheTextWithABlankForTheSemicolon) {
    struct Case {
        const char* what;
        std::string line;
        std::string stored;  // the buffer from its start through the terminator
    } cases[] = {
        {"plain", "abc;", std::string("abc \0", 5)},
        {"semicolon alone", ";", std::string(" \0", 2)},
        {"control bytes and 0x00 kept", std::string("a\0\r\n\x1a\xff;", 7), std::string("a\0\r\n\x1a\xff \0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler proves that readReply writes the terminator itself, as leftover zeros could
        // otherwise pass for it.
        std::memset(buf, 'Z', 16);
        ScriptPeer peer({send(c.line)});
        readReply(peer.port(), buf);
        // Compared by length, because a C string comparison would stop at the 0x00 inside the last
        // case.
        EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST(ReadReply, TakesNothingAfterTheSemicolon) {
    ScriptPeer peer({send("ok;X")});
    readReply(peer.port(), buf);
    EXPECT_STREQ(buf, "ok ");
    // The byte after the ";" is the next one any read of the line hands out.
    EXPECT_EQ(readLineByte(peer.port()), 'X');
    EXPECT_EQ(peer.finish(), "");
}

// A reply and unsolicited bytes behind it, arriving in two pieces split at every place
// (at none, too: all at once), make the same two replies: what follows a ";" reaches the
// next reply whether it came in the same read or later.
TEST(ReadReply, PiecesSplitAnywhereMakeTheSameReplies) {
    using namespace std::string_literals;
    const std::string line = "d\xc3\xa9j\xe0\x1b\0\r;late;"s;  // UTF-8, Latin-1, control bytes
    for (std::size_t k = 0; k <= line.size(); ++k) {
        SCOPED_TRACE("split after " + std::to_string(k));
        ScriptPeer peer({send(line.substr(0, k)), testkit::pause(std::chrono::milliseconds(1)), send(line.substr(k))});
        readReply(peer.port(), buf);
        EXPECT_EQ(std::string(buf, 10), "d\xc3\xa9j\xe0\x1b\0\r \0"s);
        readReply(peer.port(), buf);
        EXPECT_EQ(std::string(buf, 6), "late \0"s);
        EXPECT_EQ(peer.finish(), "");
    }
}

// A line that hangs up just after a whole reply: the reply stands, and the next read
// meets the end of the line.
TEST(ReadReply, AHangUpRightAfterACompleteReplyIsMetByTheNextRead) {
    ScriptPeer peer({send("ok;")});
    readReply(peer.port(), buf);
    EXPECT_STREQ(buf, "ok ");
    EXPECT_THROW(readLineByte(peer.port()), Fatal);
    EXPECT_EQ(peer.finish(), "");
}

TEST(ReadReply, AnOverlongReplyIsCutAndTheLineStaysInStep) {
    std::string longReply(kReplySize + 100, 'r');
    ScriptPeer peer({send(longReply + ";next;")});
    readReply(peer.port(), buf);
    // Of the 65636 bytes sent, 65534 are kept and 102 dropped; the blank makes the length 65535.
    EXPECT_EQ(std::strlen(buf), kReplySize - 1);
    EXPECT_EQ(buf[kReplySize - 2], ' ');
    // Had the excess been left on the line, this reply would begin with it.
    readReply(peer.port(), buf);
    EXPECT_STREQ(buf, "next ");
    EXPECT_EQ(peer.finish(), "");
}

TEST(ReadReply, ADeadLineIsFatal) {
    ScriptPeer peer({send("no end")});
    EXPECT_THROW(readReply(peer.port(), buf), Fatal);
    EXPECT_EQ(peer.finish(), "");
}

TEST(SendCommand, WritesTheDeviceForms) {
    ScriptPeer peer({testkit::expect(testkit::kList + testkit::cdCommand("\\") + testkit::renCommand("a", "b") +
                                     testkit::delCommand("x!y"))});
    sendCommand(peer.port(), code::kLm);
    sendCommand(peer.port(), code::kCd, "\\");
    sendCommand(peer.port(), code::kMv, "a", "b");
    // A "!" inside an argument goes out as it is, without any escape.
    sendCommand(peer.port(), code::kRf, "x!y");
    EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace tidelink
