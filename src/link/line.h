// Byte-level access to the serial line.
//
// Everything above the platform layer sees the port only as a file descriptor and
// goes through the calls below, so tests and fuzzers can hand in a pty, a pipe or a
// socketpair. A read takes all the line holds, up to kLineReadSize bytes, and the
// calls below hand those out in order, byte by byte to readLineByte: what follows a
// reply's ";" waits in the host for the next read exactly as it would have waited on
// the line, and every reader of the line (the reads with a deadline, the first
// contact's drop) takes what waits here first. A write puts a whole item (a block, a
// command, an answer) on the line in one call.
//
// Only a read given a deadline has one; every other waits as long as it takes. On a
// port opened without blocking (openOmnigo's), a read that finds nothing, or a write
// the line takes nothing of, waits in poll instead, and when nothing has moved for
// kStallNotice it says once on standard error what it is waiting for (on the
// console's printer, which begins a line of its own for it after marks). The byte
// itself costs one read, as on a blocking descriptor, which keeps working the same
// way, only without the notice.
#pragma once

#include "link/fatal.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tidelink {

// The most a single read takes off the line: more than the longest block.
constexpr std::size_t kLineReadSize = 4096;

// Reads exactly one byte, waiting as long as it takes; retried after a signal.
// Throws Fatal when the line reports end of file or an error (the device hung up,
// the adapter was unplugged), so a dead line never turns into a spin.
unsigned char readLineByte(int port);

// What a read with a deadline found: `count` bytes, none when the time was up first,
// or a line that is gone.
struct LineRead {
    std::size_t count = 0;
    bool lost = false;  // the line reported end of file or an error
    int err = 0;        // that error; 0 for end of file
    // Times the line had a byte that was gone when read: another program that has the
    // port open took it.
    std::size_t taken = 0;
};

// Hands out up to `most` bytes: those read before and not handed out yet, at once, or
// else what the line holds as soon as something comes before `until`. It polls before it reads, so the deadline holds on a blocking descriptor
// too; retried after a signal. Unlike readLineByte it reports a dead line instead of
// throwing, since a caller with a deadline says itself what that means there.
LineRead readLineBefore(int port, unsigned char* bytes, std::size_t most, std::chrono::steady_clock::time_point until);

// Drops what was read of the line and not handed out yet, as a flush of the line's
// input drops what the line holds: the open's flush, or a new line on a descriptor
// that an earlier one had.
void forgetLineInput(int port);

// How many bytes were taken off `port` and are not handed out yet.
std::size_t lineUnread(int port);

// Those bytes, for a signal handler that writes them out (the trace): no call, no lock.
const unsigned char* lineUnreadBytes(std::size_t& count) noexcept;

// Writes all `count` bytes as one piece, straight to the line; the watcher is told
// once they are on it. Throws Fatal when the line is gone.
void writeLine(int port, const void* bytes, std::size_t count);

// What a watcher of the line is told (the trace is one): the bytes the host has put on
// the line, each byte the host takes from what it read of the line, a line that has stood idle for a while,
// and a line that is gone. One watches at a time; with none, each hook costs one test
// on the byte path.
class LineWatcher {
public:
    virtual void sent(const unsigned char* bytes, std::size_t count) = 0;
    virtual void received(unsigned char byte) = 0;
    virtual void idle() = 0;
    // `what` ("read: ", "write: ") met `err`, or end of file for 0: the other end hung up.
    virtual void lost(std::string_view what, int err) = 0;

protected:
    ~LineWatcher() = default;
};

// Makes `watcher` the one told of the line from now on; nullptr for none.
void watchLine(LineWatcher* watcher);

// The watcher told now, or nullptr.
LineWatcher* lineWatcher();

// The line's rate in bit/s, which sizes the wait for bytes known to be on their way; 0
// (the start) for none.
void lineRunsAt(unsigned rate);

// In its scope at least `bytes` more bytes are on their way (a block being received).
// When they trickle in at the line's pace, a byte or a few per read, a read for more
// first waits the time the rest takes on the line, less a margin, so that a line that
// hands over one byte at a time wakes the host a few times per block instead of once per
// byte; the last bytes are read as they come, so the answer to them is not held back.
// A line that brings more at once, as a pseudo-terminal does, is read as ever.
class ExpectingBytes {
public:
    explicit ExpectingBytes(std::size_t bytes);
    ~ExpectingBytes();
    ExpectingBytes(const ExpectingBytes&) = delete;
    ExpectingBytes& operator=(const ExpectingBytes&) = delete;
};

// How long an exchange may go without a byte before the user is told.
constexpr std::chrono::milliseconds kStallNotice {10000};

// Names what the reads in its scope wait for, in words that finish "still waiting
// for ...". A null name waits without a notice (the caller says itself what may be
// wrong). A few stores, no call: it may stand where every block is read.
class WaitingFor {
public:
    explicit WaitingFor(const char* what) : previous_(awaited) { awaited = what; }
    ~WaitingFor() { awaited = previous_; }
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;

    static const char* what() { return awaited; }

private:
    static inline const char* awaited = nullptr;
    const char* previous_;
};

// Whether a stall notice stands: it was told, and the line has not moved since.
bool lineStalled();

// The one line on standard error after kStallNotice without a byte.
std::string stallNotice(const char* what);

// The same when for kStallNotice the line has taken no byte of what is being sent.
std::string writeStallNotice();

// The fatal error of a line that is gone: "The connection to the Omnigo was lost",
// then `when` (empty, or e.g. " at the disconnect") and the reason in brackets: what
// failed and strerror(err), or for err 0 that the other end closed the line. When the
// port itself is gone (port_gone.h), it says that instead, naming the port.
Fatal lineLost(std::string_view when, std::string_view what, int err);

}  // namespace tidelink
