// Byte-level access to the serial line, and the one error type that ends a run.
//
// Everything above the platform layer sees the port only as a file descriptor and
// goes through these two calls, so tests and fuzzers can hand in a pty, a pipe or
// a socketpair. Nothing is buffered on the host side: a byte read is a byte taken
// from the line, which keeps whatever follows a reply on the line for the next read.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tidelink {

// A condition that makes going on pointless. `main` prints what() on standard error
// (after flushing standard output) and ends with exit status 1; lower layers throw it
// so that tests and fuzzers can reach the fatal paths in-process.
class Fatal : public std::runtime_error {
public:
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

// Reads exactly one byte, waiting as long as it takes; retried after a signal.
// Throws Fatal when the line reports end of file or an error (the device hung up,
// the adapter was unplugged), so a dead line never turns into a spin.
unsigned char readLineByte(int port);

// Writes all `count` bytes as one piece, straight to the line. Throws Fatal when the
// line is gone.
void writeLine(int port, const void* bytes, std::size_t count);

}  // namespace tidelink
