// The signals that end a run, on a system other than Linux: every signal whose default
// action ends the process and that comes from outside the program's own code (a key,
// kill, a timer, a CPU limit, an abort). Left to their default action: SIGKILL and
// SIGSTOP, which no program can catch; the faults of the program's own code (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGEMT), which the sanitizers report through their
// own handlers and after which nothing is safe to do; SIGTRAP, a debugger's. SIGPIPE
// and SIGXFSZ are ignored by the session (errors instead). SIGIO, SIGINFO and SIGPWR,
// where a system has them, are ignored by default here.
#include "process/signal_safe.h"

namespace tidelink {

const EndSignal kEndSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGABRT, "SIGABRT"},
};
const std::size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
static_assert(sizeof kEndSignals / sizeof kEndSignals[0] <= kEndSignalsMost);

}  // namespace tidelink
