// The line is watched while the prompt waits for a person: a far end that hangs up ends
// the run at once, not when the next command is typed.
#include <gtest/gtest.h>

#include <termios.h>

#include "testkit/on_a_terminal.h"
#include "testkit/session.h"

namespace {

using testkit::TerminalSession;
using testkit::Tidelink;

// The device hangs up while nothing is typed: the run ends with status 1 and the lost
// line's message, and the console has its settings back from the line editor. Half-typed
// bytes in any encoding stay unsent.
TEST(LineAtPrompt, AHangUpWhileWaitingEndsTheRunAtOnce) {
    const struct {
        const char* locale;
        const char* typed;
    } cases[] = {
        {"C", ""},
        {"C.UTF-8", "del r\xc3\xa9sum\xc3\xa9"},
        {"C", "del \x01\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ", typed: " + c.typed);
        TerminalSession t(c.locale, testkit::kPrompt);
        if (*c.typed != '\0') t.run.type(c.typed);
        t.line.hangUp();
        EXPECT_EQ(t.run.wait(), 1);
        EXPECT_EQ(t.run.err(), "\nThe connection to the Omnigo was lost (read: the other end closed the line).\n");
        const termios after = t.run.console.attributes();
        EXPECT_EQ(after.c_lflag, t.run.before.c_lflag);
        EXPECT_EQ(after.c_iflag, t.run.before.c_iflag);
    }
}

// Commands from a pipe whose writer has not written the next line yet (a script that
// waits between commands): the run ends when the device hangs up, though half a line,
// in any encoding, is in the pipe; after commands, at the prompt they brought, too.
// Two commands written at once both go before the wait: the second is not left
// waiting unseen in a buffer.
TEST(LineAtPrompt, AHangUpWhilePipedCommandsWaitEndsTheRunAtOnce) {
    const struct {
        const char* typed;
        bool commandFirst;
    } cases[] = {
        {"", false},
        {"del r\xc3\xa9sum\xc3\xa9", false},
        {"del \x01\xe9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed: ") + c.typed + (c.commandFirst ? ", after commands" : ""));
        Tidelink t;
        ASSERT_TRUE(t.startUp());
        if (c.commandFirst) {
            t.type("ls\nfree\n");
            ASSERT_TRUE(t.exchange(testkit::kList, "a listing;"));
            ASSERT_TRUE(t.exchange(testkit::kFreeSpace, "room;"));
        }
        t.type(c.typed);
        // The hang-up comes once the program has taken what is in the pipe, as when a
        // script's next command is slow to come, not while its wait sees both at once.
        ASSERT_TRUE(t.program().inputTaken());
        t.line.hangUp();
        EXPECT_EQ(t.wait(), 1);
        EXPECT_EQ(t.program().err(),
                  "\nThe connection to the Omnigo was lost (read: the other end closed the line).\n");
    }
}

}  // namespace
