// The emulator's end of the line: a fresh pseudo-terminal or an existing
// serial port. The only module that knows termios.
//
// With a pty the host opens the slave path; the emulator keeps only the
// master. It does not hold the slave open itself, so that a host closing the
// slave is seen (EIO on read) and the next host gets a fresh session; see
// resetPty and waitForHost.
#pragma once

#include <string>

namespace tidelink::sim {

// Opens a pty master, raw, non-blocking, its slave raw too. Returns the
// master fd and sets slavePath; -1 with error set on failure.
int openPty(std::string& slavePath, std::string& error);

// After a host hung up: drops whatever the device sent that the host did not
// read (the kernel would hand it to the next host), and sets the slave raw
// again in case the host left it otherwise.
void resetPty(const std::string& slavePath);

// Waits until a host has the slave open. False if stopFd became readable.
bool waitForHost(int master, int stopFd);

// Opens a serial port (or any tty) raw 8N1 at bitRate, no flow control.
// -1 with error set on failure, or if the rate has no termios speed.
int openSerial(const std::string& path, unsigned bitRate, std::string& error);

bool supportedRate(unsigned bitRate);

// Writes bytes for the next host to find waiting when it opens the line; on a
// pty they stay queued while no host holds the slave.
void leaveOnLine(int fd, const std::string& bytes);

// Drops what the host sent that the device has not read yet.
void dropInput(int fd);

// Waits until everything written to a tty has left it.
void drainTty(int fd);

}  // namespace tidelink::sim
