// Opening and setting up the serial line on a POSIX system, and putting it back at the
// end.
//
// This module and the platform pieces it calls (line_driver.h) are the only code that
// knows termios, port names and locking; everything else sees the returned file
// descriptor. The line is made fully transparent (raw, 8N1, no flow control, modem
// lines ignored) with one-byte reads; the descriptor is non-blocking, and line.cpp
// waits on it in poll.
#pragma once

#include <string>

namespace tidelink {

// Maps a port name to the device path to open: "COMn" (any case, n from 1) is the
// n-th serial port, /dev/ttyS(n-1); every other name is a path used as it stands.
std::string portPath(const std::string& name);

struct OpenOptions {
    // The user named the port. The default one is refused when it is the system
    // console; a console named on purpose is opened, with a warning.
    bool named = true;
    // Stands in for "/" where /sys and /proc are read, for tests.
    std::string systemRoot = "";
};

// Opens and sets up the line, and discards whatever was waiting on it. On any refusal
// throws Fatal with "Couldn't open port!\n" followed by the reason in whole lines;
// nothing has been written to the line then, and its settings are as they were.
int openOmnigo(const std::string& name, unsigned rate, const OpenOptions& options = {});

// The normal end: puts back the settings the line had before openOmnigo, once the last
// bytes have gone out, and closes it.
void closeOmnigo(int port);

// The end after a fatal error: the line openOmnigo opened, if it is still open, is
// closed as at the normal end, a serial port with its settings put back; after a
// hang-up nothing more is done to it.
void closeOmnigoAfterFatal();

}  // namespace tidelink
