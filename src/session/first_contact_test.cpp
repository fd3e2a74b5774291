#include "session/first_contact.h"

#include "link/reply.h"

#include <gtest/gtest.h>

#include "testkit/capture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
// reply buffer then holds up to its terminator.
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
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        writeAll(fds[1], row.before);
        std::thread device([&] {
            std::this_thread::sleep_for(300ms);
            writeAll(fds[1], row.later);
            ::shutdown(fds[1], SHUT_WR);  // a reader still waiting meets the end of the line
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
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace tidelink
