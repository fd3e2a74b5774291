// The device's end of a serial line: a pseudo-terminal whose master the test reads and
// writes. Every read and write has a deadline; a byte that does not come in time, or a
// different one, fails with a hex dump of what came instead.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/deadline.h"

namespace testkit {

// The pty master. One descriptor of the slave is held open as well, so that the master
// does not report a hang-up before the program has opened the slave or after it has
// closed it.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    int heldSlave() const { return slave_; }

    // Puts the line into the worst state a port can be left in (cooked, echoing,
    // signals, CR/LF mapping, output processing, software and hardware flow control,
    // parity marking), so that any setting the program forgets to make shows up in the
    // bytes.
    void poison();
    termios attributes() const;
    // Rates as the kernel holds them (termios2), so arbitrary rates show too.
    unsigned outputSpeed() const;
    unsigned inputSpeed() const;

    // Reads exactly expected.size() bytes and compares them.
    ::testing::AssertionResult expect(std::string_view expected, std::chrono::milliseconds deadline = kDeadline);
    // Reads exactly n bytes (fewer only when the deadline passes).
    std::string read(std::size_t n, std::chrono::milliseconds deadline = kDeadline);
    // Whatever the program has written that has not been read yet; meant for after the
    // program has ended, when all it wrote is already here.
    std::string drain();

    // One block the program sends, up to its CRC word: the unescaped data, or nullopt
    // and a failure when the frame is not a block, ends early or its CRC word is wrong.
    std::optional<std::string> receiveBlock(std::chrono::milliseconds deadline = kDeadline);

    ::testing::AssertionResult send(std::string_view bytes, std::chrono::milliseconds deadline = kDeadline);
    // The device side hangs up: the master is closed.
    void hangUp();

    // Every byte read from the program and sent to it so far, in order: the device's
    // transcript of the line.
    const std::string& readSoFar() const { return read_; }
    const std::string& sentSoFar() const { return sent_; }

    // Stop waiting for bytes as soon as this process (a pidfd) has ended, so that a
    // program that died fails the test at once, not at the deadline.
    void watch(int pidfd) { watched_ = pidfd; }

private:
    int watched_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string read_;
    std::string sent_;
};

}  // namespace testkit
