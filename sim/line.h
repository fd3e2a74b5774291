// The handheld's end of the serial line, over any file descriptor.
//
// Line reads and writes bytes on an fd that may be a pty master, a serial
// port, a socket or a pipe. Output is held back until the device is about to
// wait for input (or paced byte by byte with --pace), so a reply costs one
// write(2) and not one per byte. With --pace the host's bytes are also taken
// no faster than the line would bring them, so a pty, which ignores the bit
// rate, takes as long as a real line in both directions. When the host hangs
// up, the device does not know: what it sends goes to no one, and it takes in
// what the host sent before it closed. Once it waits for a byte that can no
// longer come, the hangup handler decides: it may hand over the next host's
// line, and the read goes on there as if nothing had happened. Otherwise, and
// when the emulator is told to stop, any read or write throws LineDown, which
// unwinds the command or transfer under way back to Device::serve.
//
// The transcript records bytes in the order the device handles them: input
// when it is consumed (not when read(2) fetched it) and output when it is
// produced, so two runs with the same host bytes give the same transcript
// whatever the timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::sim {

// The line hung up (stopped == false) or the stop fd became readable.
struct LineDown {
    bool stopped = false;
};

// Text transcript of the line. One line per run of bytes in one direction:
//   "> 1b 45 42 4f 4e 21"   host to device
//   "< 4f 4b 3b"            device to host
// lower-case hex, one blank between bytes; "# ..." lines mark events.
class Transcript {
public:
    Transcript() = default;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    ~Transcript();

    bool open(const std::string& path);  // truncates; false if it cannot
    void record(char direction, std::uint8_t byte);
    void note(std::string_view text);
    void flush();

private:
    std::FILE* file_ = nullptr;
    char last_ = 0;  // direction of the current line, 0 at a line start
};

// The schedule of one direction of a line paced at bps bit/s, 10 bits a byte:
// byte k of a burst is due at its start + (k + lag) * 10 / bps seconds. Output
// has lag 0 (a byte leaves then), input lag 1 (all its bits have come in then).
// Within a burst the schedule is absolute, so sleeping late for one byte does
// not push back the ones after it.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    Pacer(unsigned bps, unsigned lag) : bps_(bps), lag_(lag) {}

    void restart(Clock::time_point now) {
        anchor_ = now;
        count_ = 0;
    }

    // Waits until the next byte is due and counts it. A new burst starts first
    // when the byte is late and the line was idle, or when the schedule is far
    // behind: bytes that waited while the device was busy came meanwhile, but
    // no faster than the line brings them. Returns the byte's number in its burst.
    std::uint64_t pace(bool idle);

private:
    Clock::time_point due(std::uint64_t k) const {
        return anchor_ + std::chrono::nanoseconds((k + lag_) * 10'000'000'000ull / bps_);
    }

    unsigned bps_;
    unsigned lag_;
    Clock::time_point anchor_ {};
    std::uint64_t count_ = 0;
};

class Line {
public:
    // Puts fd into non-blocking mode. stopFd (-1 for none) ends every wait
    // once readable. paceBps 0 reads and sends at full speed. transcript may be null.
    // With silentAfter, the line goes silent (see goSilent) once that many bytes
    // have been sent on it.
    Line(int fd, int stopFd, unsigned paceBps, Transcript* transcript,
         std::optional<std::uint64_t> silentAfter = std::nullopt);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Called when the device waits for a byte from a host that has hung up: true
    // once attach() has given the line the next host.
    void onHangup(std::function<bool()> handler) { onHangup_ = std::move(handler); }
    // The next host's line, fd: its bytes are read from now on, and the counts
    // of one session (for --silent-after) start again.
    void attach(int fd);

    std::uint8_t readByte();  // the next host byte; waits
    std::uint8_t peekByte();  // the next host byte, left unread; waits
    void writeByte(std::uint8_t byte);
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    void flush();  // hands all held output to the fd; waits

    // Sends what is held, then waits for about the given time with nothing
    // read; a stop request ends the wait by throwing LineDown.
    void pause(std::chrono::milliseconds time);

    // A handheld switched off at its end of a cable that stays plugged in: from
    // now on nothing is sent and what the host sends is dropped unread, until
    // the host hangs up or a stop is requested; both throw LineDown.
    [[noreturn]] void goSilent();

    // Throws LineDown when a stop was requested: for long work between reads
    // and writes, so that a stop never waits for it to finish.
    void checkStop();

private:
    void fill();  // waits for at least one input byte, flushing output first
    void drain();
    void pacedWrite(std::uint8_t byte);
    void paceInput();
    bool hungUp() const;
    // True when the host has closed the line: output is dropped from then on.
    bool hostLeft();
    void hostGone();  // throws LineDown unless the handler attached the next host

    int fd_ = -1;
    int stopFd_;
    std::function<bool()> onHangup_;
    bool socket_ = false;
    unsigned paceBps_;
    Transcript* transcript_;
    std::optional<std::uint64_t> silentAfter_;
    std::uint64_t sent_ = 0;  // bytes written on this line
    bool hostAway_ = false;   // the host has closed the line; what is sent goes to no one

    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0;
    std::vector<std::uint8_t> out_;

    Pacer output_;
    Pacer input_;
    bool turnedAround_ = true;  // input consumed since the last byte sent
    bool headPaced_ = false;    // the byte at inPos_ has waited for its time
};

}  // namespace tidelink::sim
