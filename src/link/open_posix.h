// Opening and setting up the serial line on a POSIX system.
//
// This module is the only one that knows termios, port names and locking; everything
// else sees the returned file descriptor. The line is made fully transparent (raw,
// 8N1, no flow control, modem lines ignored) with one-byte reads; the descriptor is
// non-blocking, and line.cpp waits on it in poll.
#pragma once

#include <string>

namespace tidelink {

// Maps a port name to the device path to open: "COMn" (any case, n from 1) is the
// n-th serial port, /dev/ttyS(n-1); every other name is a path used as it stands.
std::string portPath(const std::string& name);

// Opens and sets up the line. On any refusal throws Fatal with "Couldn't open port!\n"
// followed by one line giving the reason; nothing has been written to the line then.
int openOmnigo(const std::string& name, unsigned rate);

// Platform piece (one file per platform): sets input and output speed of `fd` to
// exactly `rate` bit/s on top of the settings already made. Returns false with errno
// set, or with errno 0 when the line does not take that rate.
bool setLineRate(int fd, unsigned rate);

// Platform piece: asks the driver to pass received bytes on at once (USB adapters
// otherwise hold them for milliseconds). Refusals are ignored.
void requestLowLatency(int fd);

}  // namespace tidelink
