// A trace of the line for a person: `tidelink --trace FILE`.
//
// Every byte that goes to the Omnigo or comes from it is written to the trace file
// with the milliseconds since the trace began, grouped into what it is on the line
// (a device command, a reply, a transfer request, a file announcement, a block with
// its length, CRC check, verdict and resends, the end word and end answer), each with
// the raw bytes in hex beside or below it, so that a session can be read without a
// protocol analyser and nothing is lost where the decoding guesses wrong.
//
// The decoder watches the line (link/line.h's LineWatcher) and follows the exchange
// from the host's own bytes, so it needs nothing from the code that runs the exchange.
// With no trace, the line's hooks cost one test each on the byte path.
#pragma once

#include <string>

namespace tidelink {

// Starts the trace into `path`, created or emptied, and makes it the line's watcher.
// Throws Fatal, with the file and the system's reason, when it cannot be made.
void startTrace(const std::string& path);

// Ends the trace, if one is written: the line is no longer watched, what is pending
// goes out and the file is closed. A run's trace also ends this way when the program
// exits.
void stopTrace();

}  // namespace tidelink
