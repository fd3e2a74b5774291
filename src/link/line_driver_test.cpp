#include "link/line_driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "testkit/files.h"
#include "testkit/pty.h"

namespace tidelink {
namespace {

// A driver that rounds a rate may run within 2% of it, and no further off.
TEST(RateIsClose, AcceptsUpToTwoPercentEitherWay) {
    const struct {
        unsigned wanted;
        unsigned actual;
        bool close;
    } cases[] = {
        {100000, 100000, true},    {100000, 102000, true}, {100000, 98000, true},   {100000, 102100, false},
        {100000, 97900, false},    {19200, 19584, true},   {19200, 19604, false},   {4000000, 4080000, true},
        {4000000, 4084000, false}, {250000, 0, false},     {4294967295u, 0, false}, {50, 51, true},
        {50, 52, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rateIsClose(c.wanted, c.actual), c.close) << c.wanted << " bit/s read back as " << c.actual;
    }
}

// Only a real port is made exclusive, so the test needs to tell a pty's slave from
// anything else.
TEST(IsPseudoTerminal, OnlyForTheSlaveOfAPty) {
    testkit::PseudoTerminal line;
    const testkit::ScratchDir dir;
    testkit::writeFile(dir / "file", "x");
    EXPECT_TRUE(isPseudoTerminal(line.heldSlave()));
    EXPECT_FALSE(isPseudoTerminal(line.master()));
    for (const std::string& path : {std::string("/dev/null"), (dir / "file").string()}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_FALSE(isPseudoTerminal(fd)) << path;
        ::close(fd);
    }
}

}  // namespace
}  // namespace tidelink
