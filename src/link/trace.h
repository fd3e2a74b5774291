// A trace of the line for a person: `tidelink --trace FILE`.
//
// Every byte that goes to the Omnigo or comes from it is written to the trace file
// with the milliseconds since the trace began, grouped into what it is on the line
// (a device command, a reply, a transfer request, a file announcement, a block with
// its length, CRC check, verdict and resends, the end word and end answer), each with
// the raw bytes in hex beside or below it, so that a session can be read without a
// protocol analyser and nothing is lost where the decoding guesses wrong.
//
// The decoder is fed by the byte hooks of line.cpp and follows the exchange from the
// host's own bytes, so it needs nothing from the code that runs the exchange. With
// tracing off, each hook is one test of `tracing` on the byte path.
#pragma once

#include <cstddef>
#include <string>

namespace tidelink {

// Whether a trace is being written; the byte hooks below are called only then.
extern bool tracing;

// Starts the trace into `path`, created or emptied. Throws Fatal, with the file and
// the system's reason, when it cannot be made.
void startTrace(const std::string& path);

// Ends the trace, if one is written: what is pending goes out and the file is closed.
// A run's trace also ends this way when the program exits.
void stopTrace();

// The byte hooks: bytes the host hands to the line, one byte it took from the line.
void traceSent(const unsigned char* bytes, std::size_t count);
void traceReceived(unsigned char byte);

// The line is idle: what is pending of the item under way is written out too, and
// the trace flushed, so that a stop in the middle of an item shows in the trace.
void traceIdle();

}  // namespace tidelink
