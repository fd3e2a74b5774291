// What a piece of code in the test's own process writes to standard output or standard
// error. The file descriptor itself is caught, so what goes through a FILE* and what
// goes through write(2) are caught alike, in a temporary file that cannot fill up the
// way a pipe would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testkit {

class WrittenTo {
public:
    // Starts catching what goes to `fd` (STDOUT_FILENO or STDERR_FILENO).
    explicit WrittenTo(int fd);
    // Puts the stream back if finish() was not called.
    ~WrittenTo();
    WrittenTo(const WrittenTo&) = delete;
    WrittenTo& operator=(const WrittenTo&) = delete;

    // Puts the stream back and returns what was written to it meanwhile.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    int caught_ = -1;
};

// What `code` writes to `fd`.
template <class Code>
std::string writtenBy(int fd, Code&& code) {
    WrittenTo written(fd);
    std::forward<Code>(code)();
    return written.finish();
}

}  // namespace testkit

// Expects `statement` to write exactly `expected` to `fd`.
#define EXPECT_WRITES(fd, statement, expected) EXPECT_EQ(::testkit::writtenBy(fd, [&] { statement; }), expected)
