// A serial line of a given bit rate between tidelink and omnigo-sim.
//
// The benchmark puts this line model between the two programs: tidelink opens
// hostPath() (a pty of our own), and the model talks to the emulator's pty as
// its host. Every byte, in either direction, takes 10 bit times on its own
// wire: it starts when both it has arrived and the byte before it has left,
// and it is handed on when its last bit is in, never earlier. The emulator
// runs unpaced; the model paces both directions, so an upload is as bound by
// the line as a download.
//
// While it carries bytes the model watches one transfer: from the ESC of
// EBOFF the host sends to the ";" of the reply to the CD command that follows
// EBON (the prompt refresh after every get and put). In that window it counts
// the bytes of each direction and times every turnaround: how long after the
// last byte of one side was handed over the first byte of the other side
// arrived. Since only one side talks at a time, the window can last no less
// than all its bytes at 10 bit times each; the turnarounds, the model's own
// lateness and any stall of a sender in mid-stream account for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What the model saw of one transfer window. Times in nanoseconds.
struct LineReport {
    bool closed = false;            // the window opened and closed
    double elapsedNs = 0;           // first bit of EBOFF to the last reply's ";" handed over
    std::uint64_t hostBytes = 0;    // host to device, in the window
    std::uint64_t deviceBytes = 0;  // device to host, in the window, replies included
    std::uint64_t replyBytes = 0;   // the device's replies to EBON and CD
    // Each time the host spoke after the device: from the device's last byte
    // handed over to the host's first byte arriving. Likewise for the device.
    std::vector<double> hostTurns;
    std::vector<double> deviceTurns;
    double lateNs = 0;   // sum: the model handing a last byte over after its time
    double stallNs = 0;  // line idle in mid-stream: a sender slower than the line
};

class PacedLine {
public:
    // Makes the host's pty. ok() tells whether that worked.
    explicit PacedLine(unsigned bitRate);
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;
    ~PacedLine();

    bool ok() const { return hostMaster_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& hostPath() const { return hostPath_; }

    // Opens the device's pty slave and starts carrying bytes. False with
    // error() set if the device side cannot be opened.
    bool connect(const std::string& devicePath);

    // Stops carrying bytes and closes the device side, so the emulator sees
    // its host hang up. Returns what the window saw.
    LineReport stop();

private:
    void run();

    double bitTimeNs_;
    int hostMaster_ = -1;
    int hostSlave_ = -1;  // held open so the master never reads as hung up
    int device_ = -1;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::string hostPath_;
    std::string error_;
    std::thread thread_;
    LineReport report_;
};

// Round trip of one byte over a raw pty to a thread that echoes it: what any
// host on a pty pays per turnaround before doing any work of its own. The
// median of `count` trips, in nanoseconds; negative if the pty cannot be made.
double ptyRoundTripNs(int count);

// The floor of a design that makes one system call per byte on a pty: the CPU time
// (user and system) of a loop that does nothing but read, or write, one byte per call
// on a raw pty slave, the end tidelink has of omnigo-sim's pty, while the master side
// moves the bytes a block at a time in bulk. Nanoseconds per byte, over `bytes` bytes;
// negative if the pty cannot be made.
struct ByteCallCost {
    double readNs;
    double writeNs;
};
ByteCallCost ptyByteCallNs(std::size_t bytes);

}  // namespace bench
