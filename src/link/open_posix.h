// Opening and setting up the serial line on a POSIX system, and putting it back at the
// end.
//
// This module and the platform pieces it calls (line_driver.h) are the only code that
// knows termios, port names and locking; everything else sees the returned file
// descriptor. The line is made fully transparent (raw, 8N1, no flow control, modem
// lines ignored) with one-byte reads; the descriptor is non-blocking, and line.cpp
// waits on it in poll.
#pragma once

#include "link/line_driver.h"

#include <sys/types.h>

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
    // Takes a pseudo-terminal for a real port (made exclusive, its settings put back at
    // the end), so that tests reach what only a real port does.
    bool asRealPort = false;
};

// Opens and sets up the line, and discards whatever was waiting on it. On any refusal
// throws Fatal with "Couldn't open port!\n" followed by the reason in whole lines;
// nothing has been written to the line then, and its settings are as they were.
int openOmnigo(const std::string& name, unsigned rate, const OpenOptions& options = {});

// The normal end: closes the line. A real port first gets back the settings it had
// before openOmnigo (its low-latency flag too), once the last bytes have gone out; a
// pseudo-terminal keeps the program's own, whose ECHO is off. After a hang-up the line is
// only closed.
void closeOmnigo(int port);

// Every other end (a fatal error, a signal): ends the line openOmnigo set up as
// closeOmnigo does, if it is still open; with Unsent::kDrop what is not sent yet is
// dropped rather than waited for. Only async-signal-safe calls, for a signal handler.
void releaseOmnigo(Unsent unsent);

// The line openOmnigo set up and that has not been ended yet, or -1.
int openPort();

// What to tell a user whom the port's permissions refused: to join its group, or, for a
// member of it, what else keeps the port closed.
std::string permissionAdvice(const std::string& path, mode_t mode, const std::string& group, bool member);

}  // namespace tidelink
