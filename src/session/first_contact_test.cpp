#include "session/first_contact.h"

#include "link/reply.h"

#include <gtest/gtest.h>

#include "testkit/capture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tidelink {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

void writeAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        ASSERT_GT(put, 0);
        at += static_cast<std::size_t>(put);
    }
}

// The first reply against a limit of 100 ms: what came before the limit, what comes
// after it, the hint that shows (none when the reply was whole in time) and what the
// reply buffer then holds up to its terminator. Whatever follows the reply until the
// line is quiet is dropped, and the next reply is the next one sent.
TEST(FirstContact, HintsOnceWhenNoWholeReplyCameInTime) {
    const std::string overlong(kReplySize + 10, 'n');
    const struct Row {
        const char* name;
        std::string before;
        std::string later;
        const char* hint;  // nullptr: no hint
        std::string stored;
    } rows[] = {
        {"a reply in time", "OK;", "", nullptr, "OK \0"s},
        {"silence, then the reply", "", "late;", "No answer from the Omnigo yet", "late \0"s},
        {"noise, then a reply end", "ab\0\xe9\x1b"s, "c;", "5 bytes came but no reply",
         "ab\0\xe9\x1b"
         "c \0"s},
        {"one byte", "x", ";", "1 byte came but no reply", "x \0"s},
        {"noise longer than the reply buffer", overlong, ";", "65546 bytes came but no reply",
         std::string(kReplySize - 2, 'n') + " \0"s},
        // Bytes from before the open end the first reply early; the real answer behind
        // them, and noise with a ";" in it, are dropped.
        {"a late reply, then the answer", "old;EBON ok;", "", nullptr, "old \0"s},
        {"noise with a reply end, then the answer", "\x80\xfe;\x1b\xff"s, "EB;\xe9;", nullptr, "\x80\xfe \0"s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writeAll(fds[1], row.before);
        std::thread device([&] {
            std::this_thread::sleep_for(row.hint == nullptr ? 50ms : 300ms);
            writeAll(fds[1], row.later);
        });
        const std::string err = testkit::writtenBy(
            STDERR_FILENO, [&] { EXPECT_NO_THROW(readFirstReply(fds[0], buf, "/dev/ttyX9", 9600, 100ms)); });
        device.join();
        if (row.hint == nullptr) {
            EXPECT_EQ(err, "");
        } else {
            for (const char* piece : {row.hint, "/dev/ttyX9", "9600 bit/s", "Ctrl-C gives up"})
                EXPECT_NE(err.find(piece), std::string::npos) << piece << " in:\n" << err;
            EXPECT_EQ(err.find("Ctrl-C"), err.rfind("Ctrl-C")) << "once:\n" << err;
        }
        EXPECT_EQ(std::string(buf, row.stored.size()), row.stored);
        writeAll(fds[1], "next;");
        ::shutdown(fds[1], SHUT_WR);  // a reader that reads too far meets the end of the line
        EXPECT_NO_THROW(readReply(fds[0], buf));
        EXPECT_EQ(std::string(buf, 6), "next \0"s);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// A handheld still sending at the open: what comes after the first reply's ";", in
// bursts with gaps of a few byte times or of several milliseconds, all inside the quiet
// window of the line's rate, is dropped, so the next reply read is the next one sent.
// A reply that began only after a window of quiet is the answer itself.
TEST(FirstContact, DropsLateBurstsAtTheLinesRate) {
    using std::chrono::microseconds;
    struct Burst {
        microseconds gap;  // before this burst
        std::string bytes;
    };
    const struct Row {
        const char* name;
        unsigned rate;
        std::vector<Burst> bursts;
        std::string stored;
    } rows[] = {
        {"bursts a few byte times apart", 19200, {{0us, "old;EB"}, {1600us, "ON"}, {1600us, " ok;"}}, "old \0"s},
        {"the answer several ms after the late reply", 9600, {{0us, "old;"}, {5000us, "EBON ok;"}}, "old \0"s},
        {"bursts several ms apart once late bytes came",
         19200,
         {{0us, "old;\xe9"s}, {8000us, "\x1b;"s}, {8000us, "\0ok;"s}},
         "old \0"s},
        {"a fast line, bytes a few byte times apart", 115200, {{0us, "old;"}, {300us, "o"}, {300us, "k;"}}, "old \0"s},
        {"the late reply itself in pieces", 115200, {{0us, "o"}, {300us, "ld;"}, {300us, "ok;"}}, "old \0"s},
        {"the answer after a window of quiet", 19200, {{40000us, "OK;"}}, "OK \0"s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread device([&] {
            for (const Burst& burst : row.bursts) {
                std::this_thread::sleep_for(burst.gap);
                writeAll(fds[1], burst.bytes);
            }
        });
        EXPECT_NO_THROW(readFirstReply(fds[0], buf, "/dev/ttyX9", row.rate, 3000ms));
        device.join();
        EXPECT_EQ(std::string(buf, row.stored.size()), row.stored);
        writeAll(fds[1], "next;");
        ::shutdown(fds[1], SHUT_WR);
        EXPECT_NO_THROW(readReply(fds[0], buf));
        EXPECT_EQ(std::string(buf, 6), "next \0"s);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// The hint fits what came: on noise it suggests rates other than the one in use, and
// it names other programs that have the port open, or says how to find them.
TEST(FirstContact, HintSuggestsOtherRatesAndNamesOtherReaders) {
    const struct {
        const char* what;
        unsigned rate;
        std::size_t came;
        OtherReaders others;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } rows[] = {
        {"noise at 9600", 9600, 4, {}, {"(tidelink COM2 19200 or tidelink COM2 38400)"}, {"COM2 9600", "fuser"}},
        {"noise at 19200", 19200, 4, {}, {"(tidelink COM2 9600 or tidelink COM2 38400)"}, {"COM2 19200"}},
        {"noise at 38400", 38400, 4, {}, {"(tidelink COM2 9600 or tidelink COM2 19200)"}, {"COM2 38400"}},
        {"silence, a reader named",
         19200,
         0,
         {{"4242 (cat)"}, true},
         {"Another program has COM2 open as well and may take the Omnigo's bytes: 4242 (cat).\n"},
         {"fuser"}},
        {"noise, two readers named",
         19200,
         3,
         {{"7 (getty)", "4242 (cat)"}, false},
         {"Other programs have COM2 open as well and may take the Omnigo's bytes: 7 (getty), 4242 (cat).\n"},
         {}},
        {"bytes taken by a reader hidden from us",
         19200,
         0,
         {{}, true},
         {"bytes came that tidelink did not get. 'sudo fuser -v /dev/ttyS1' shows which.\n"},
         {"open as well"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string hint = firstContactHint("COM2", row.rate, row.came, row.others);
        for (const std::string& piece : row.says)
            EXPECT_NE(hint.find(piece), std::string::npos) << piece << " in:\n" << hint;
        for (const std::string& piece : row.never)
            EXPECT_EQ(hint.find(piece), std::string::npos) << piece << " in:\n" << hint;
    }
}

// A handheld still inside an upload that an earlier session cut short takes the
// start-up command as file data: where a block should begin it answers each byte with
// the reject byte 0x01, and inside a block it says nothing. The hint names that cause
// and what to do; rejects mixed with other bytes are noise, as from a wrong rate.
TEST(FirstContact, HintNamesAHandheldStillInsideAnUpload) {
    const struct Row {
        const char* name;
        std::string came;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } rows[] = {
        {"a reject for each byte of the command",
         std::string(6, '\x01'),
         {"6 bytes came, each 0x01, the answer of a handheld still inside an upload",
          "quit and restart its transfer program", "Ctrl-C gives up"},
         {"wrong rate"}},
        {"one reject", "\x01", {"1 byte came, each 0x01"}, {"wrong rate"}},
        {"rejects among other bytes",
         "\x01\x01\xe9\x01",
         {"4 bytes came but no reply", "wrong rate"},
         {"inside an upload"}},
        {"silence", "", {"not still inside an upload that an earlier session left unfinished"}, {"0x01"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writeAll(fds[1], row.came);
        std::thread device([&] {
            std::this_thread::sleep_for(300ms);
            writeAll(fds[1], ";");
        });
        const std::string err = testkit::writtenBy(
            STDERR_FILENO, [&] { EXPECT_NO_THROW(readFirstReply(fds[0], buf, "/dev/ttyX9", 9600, 100ms)); });
        device.join();
        for (const std::string& piece : row.says)
            EXPECT_NE(err.find(piece), std::string::npos) << piece << " in:\n" << err;
        for (const std::string& piece : row.never)
            EXPECT_EQ(err.find(piece), std::string::npos) << piece << " in:\n" << err;
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace tidelink
