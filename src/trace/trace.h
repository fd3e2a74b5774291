// A trace of the line for a person: `tidelink --trace FILE`.
//
// Every byte that goes to the Omnigo or comes from it is written to the trace file
// with the milliseconds since the trace began, grouped into what it is on the line
// (a device command, a reply, a transfer request, a file announcement, a block with
// its length, CRC check, verdict and resends, the end word and end answer), each with
// the raw bytes in hex beside or below it, so that a session can be read without a
// protocol analyser and nothing is lost where the decoding guesses wrong. A header
// names the program's version, the port, the rate and the wall-clock start; what the
// run said on standard error (a hint, a stall notice, the fatal message), a line that
// hung up and a signal that ended the run stand as events where they happened.
//
// The trace watches the line (link/line.h's LineWatcher) and the printer (its
// PrinterWatcher); what the bytes are is trace/decoder.h's, which follows the exchange
// from the host's own bytes and needs nothing from the code that runs it; how an item
// is laid out and written, with what a signal handler writes of one under way, is
// trace/writer.h's. This module chooses the file and keeps it for the run. With no
// trace, the line's hooks cost one test each on the byte path.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tidelink {

// Checks where the trace is to go and opens it, before the port is opened; nothing in
// it changes yet. `path` "-" is standard error. A terminal or other device (but
// /dev/null) is refused, since the trace would be written onto it, and so is a FIFO
// that no program reads. Throws Fatal, with the file and the reason, when it cannot be
// used.
void openTrace(const std::string& path);

// Starts the trace opened by openTrace once the port is open: a file is emptied, the
// header goes out and the trace watches the line. A run whose port cannot be opened
// thus leaves an older trace of that name as it was. Throws Fatal when the file cannot
// be emptied.
void beginTrace(const std::string& port, unsigned rate);

// Ends the trace, if one is written: the line is no longer watched, what is pending
// goes out and the file is closed. A run's trace also ends this way when the program
// exits.
void stopTrace();

// Whether a write of the trace failed in this run (the user was told once on standard
// error); the run's exit status is then 1.
bool traceFailed();

// A notice for the user, as an event where it happened in the trace; ignored when no
// trace is written.
void traceNotice(std::string_view text);

// A signal ends the run: writes out what is pending and the event with write(2) only.
// Safe in a signal handler.
void traceSignal(int signal) noexcept;

// Whether `st` is the trace's file, which a download must not replace.
bool isTraceFile(const struct stat& st);

}  // namespace tidelink
