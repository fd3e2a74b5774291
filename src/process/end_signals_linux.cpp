// The signals that end a run, on Linux: every signal whose default action ends the
// process and that comes from outside the program's own code (a key, kill, a timer, a
// CPU limit, a power failure, an abort), SIGPWR, SIGSTKFLT and SIGIO included, which end
// a process here and not on every system. Left to their default action: SIGKILL and
// SIGSTOP, which no program can catch; the faults of the program's own code (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGSYS), which the sanitizers report through their own
// handlers and after which nothing is safe to do; SIGTRAP, a debugger's; the real-time
// signals, which the C library keeps some of for itself and no tool sends to end a run.
// SIGPIPE and SIGXFSZ are ignored by the session (errors instead).
#include "process/signal_safe.h"

namespace tidelink {

const EndSignal kEndSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},       {SIGQUIT, "SIGQUIT"}, {SIGALRM, "SIGALRM"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"},
    {SIGABRT, "SIGABRT"}, {SIGPWR, "SIGPWR"},   {SIGSTKFLT, "SIGSTKFLT"}, {SIGIO, "SIGIO"},
};
const std::size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
static_assert(sizeof kEndSignals / sizeof kEndSignals[0] <= kEndSignalsMost);

}  // namespace tidelink
