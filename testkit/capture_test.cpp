// The kit's catch of standard error: what goes through a FILE* and through write(2),
// bytes beyond ASCII included, and the stream put back afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "testkit/capture.h"

namespace testkit {
namespace {

TEST(WrittenTo, CatchesTheStreamAndWrite2AndPutsTheStreamBack) {
    const int before = dup(STDERR_FILENO);
    EXPECT_WRITES(
        STDERR_FILENO,
        {
            std::fputs("caf\xc3\xa9 ", stderr);
            ASSERT_EQ(write(STDERR_FILENO, "\xe9\x01\n", 3), 3);
        },
        "caf\xc3\xa9 \xe9\x01\n");
    EXPECT_EQ(writtenBy(STDERR_FILENO, [] {}), "");
    // The descriptor is the one it was: the same open file as the copy taken before.
    struct stat was {
    }, is {};
    ASSERT_EQ(fstat(before, &was), 0);
    ASSERT_EQ(fstat(STDERR_FILENO, &is), 0);
    EXPECT_EQ(was.st_ino, is.st_ino);
    EXPECT_EQ(was.st_dev, is.st_dev);
    close(before);
}

}  // namespace
}  // namespace testkit
