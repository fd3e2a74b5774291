#include "link/reply.h"

#include "link/line.h"
#include "testing/script_peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tidelink {
namespace {

using testing::Bytes;
using testing::ScriptPeer;
using testing::send;

TEST(ReadReply, StoresTheTextWithABlankForTheSemicolon) {
    struct Case {
        const char* what;
        Bytes line;
        Bytes stored;  // the buffer from its start through the terminator
    } cases[] = {
        {"plain", "abc;", Bytes("abc \0", 5)},
        {"semicolon alone", ";", Bytes(" \0", 2)},
        {"control bytes and 0x00 kept", Bytes("a\0\r\n\x1a\xff;", 7), Bytes("a\0\r\n\x1a\xff \0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(buf, 'Z', 16);
        ScriptPeer peer({send(c.line)});
        readReply(peer.port(), buf);
        EXPECT_EQ(Bytes(buf, c.stored.size()), c.stored);
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST(ReadReply, TakesNothingAfterTheSemicolon) {
    ScriptPeer peer({send("ok;X")});
    readReply(peer.port(), buf);
    EXPECT_STREQ(buf, "ok ");
    char next = 0;
    ASSERT_EQ(::read(peer.port(), &next, 1), 1);
    EXPECT_EQ(next, 'X');
    EXPECT_EQ(peer.finish(), "");
}

TEST(ReadReply, AnOverlongReplyIsCutAndTheLineStaysInStep) {
    Bytes longReply(kReplySize + 100, 'r');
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
    ScriptPeer peer(
        {testing::expect("\033LM!"
                         "\033CD\\!"
                         "\033MVa!b!"
                         "\033RFx!y!")});
    sendCommand(peer.port(), code::kLm);
    sendCommand(peer.port(), code::kCd, "\\");
    sendCommand(peer.port(), code::kMv, "a", "b");
    sendCommand(peer.port(), code::kRf, "x!y");
    EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace tidelink
