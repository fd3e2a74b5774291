#include "link/reply.h"

#include "link/fatal.h"
#include "link/line.h"
#include "testkit/script_peer.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <cstring>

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
        std::memset(buf, 'Z', 16);
        ScriptPeer peer({send(c.line)});
        readReply(peer.port(), buf);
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

TEST(ReadReply, AnOverlongReplyIsCutAndTheLineStaysInStep) {
    std::string longReply(kReplySize + 100, 'r');
    ScriptPeer peer({send(longReply + ";next;")});
    readReply(peer.port(), buf);
    EXPECT_EQ(std::strlen(buf), kReplySize - 1);
    EXPECT_EQ(buf[kReplySize - 2], ' ');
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
    sendCommand(peer.port(), code::kRf, "x!y");
    EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace tidelink
