#include "link/line.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tidelink {
namespace {

// A watcher that looks, when it is told of a write, whether the other end of the line
// has the bytes already.
class OnTheLineWhenTold final : public LineWatcher {
public:
    explicit OnTheLineWhenTold(int peer) : peer_(peer) {}
    void sent(const unsigned char*, std::size_t count) override {
        char seen[16];
        const ssize_t there = ::recv(peer_, seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
        onTheLine.push_back(there == static_cast<ssize_t>(count));
    }
    void received(unsigned char byte) override { got.push_back(static_cast<char>(byte)); }
    void idle() override {}
    void lost(std::string_view, int) override {}

    std::vector<bool> onTheLine;
    std::string got;

private:
    int peer_;
};

// An answer (a verdict above all) is on the line before the watcher, which may write a
// trace of its own, hears of it; what the host reads reaches the watcher as the host
// takes it, however much one read took off the line.
TEST(Line, TheWatcherHearsOfAWriteOnceItIsOnTheLine) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    forgetLineInput(fds[0]);
    OnTheLineWhenTold watcher(fds[1]);
    watchLine(&watcher);
    const unsigned char verdict = 0xFF;
    writeLine(fds[0], &verdict, 1);
    ASSERT_EQ(::write(fds[1], "ab;c", 4), 4);
    EXPECT_EQ(readLineByte(fds[0]), 'a');
    EXPECT_EQ(watcher.got, "a");
    EXPECT_EQ(lineUnread(fds[0]), 3u);
    EXPECT_EQ(readLineByte(fds[0]), 'b');
    watchLine(nullptr);
    EXPECT_EQ(watcher.onTheLine, std::vector<bool> {true});
    EXPECT_EQ(watcher.got, "ab");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tidelink
