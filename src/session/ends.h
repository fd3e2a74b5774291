// Every way a run ends, in one place. This is the one module that knows every resource
// an end must put back (the serial line, a transfer's partial file and what it tells,
// the progress display, the trace, the terminal), and ends.cpp shows what each end
// does, in order:
//
//   normal  the disconnect command EX and its answer, the line closed after its last
//           bytes, the trace closed;
//   fatal   the message, what a transfer cut short leaves (the download not saved, the
//           upload the handheld may hold part of), the trace closed, the line put back
//           after its last bytes;
//   signal  any end signal (process/signal_safe.h): the terminal's foreground back to
//           the run's own process group (a "!" shell may have taken it), the trace's
//           last item, the partial file removed, the status erased, what was cut
//           short said, the terminal as it was, the line put back with what was not
//           sent dropped, then the process ends by the same signal at its default
//           action, so the exit status shows it;
//   exit    a process that exits past all of these still writes out its trace.
//
// The transfers tell what they own through process/end_duties.h, the line editor the
// terminal it changes through TerminalAtEnd; neither puts a handler of its own in place.
#pragma once

#include "link/fatal.h"
#include "process/signal_safe.h"

#include <signal.h>

namespace tidelink {

// The normal end: says "Disconnecting..." on standard output, sends EX and waits about
// a second at most for its answer into `reply` (a device that was switched off does
// not keep quit from ending; one that hangs up has answered too), closes the line and
// the trace. Throws Fatal when the line is gone before EX went.
void endNormally(int port, char* reply);

// The fatal end after `fatal`: what standard output holds goes out, the message and
// then what a transfer cut short leaves go to standard error, the trace is closed, and
// the line gets its settings back where it still works. Returns the exit status, 1.
int endFatally(const Fatal& fatal);

// The signal end and the exit end, in place while it lives, for every end signal that
// did not come ignored (a run under nohup stays deaf to SIGHUP); the actions that were
// there before come back when it ends.
class SessionEnds {
public:
    SessionEnds();
    ~SessionEnds();
    SessionEnds(const SessionEnds&) = delete;
    SessionEnds& operator=(const SessionEnds&) = delete;

private:
    struct sigaction previous_[kEndSignalsMost] {};
    bool installed_[kEndSignalsMost] {};
};

// While it lives, the settings terminal `fd` has now are what a signal end puts back
// (the line editor takes the terminal into a mode of its own at the prompt).
class TerminalAtEnd {
public:
    explicit TerminalAtEnd(int fd);
    ~TerminalAtEnd();
    TerminalAtEnd(const TerminalAtEnd&) = delete;
    TerminalAtEnd& operator=(const TerminalAtEnd&) = delete;
};

}  // namespace tidelink
