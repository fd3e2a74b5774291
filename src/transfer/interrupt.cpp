#include "transfer/interrupt.h"

#include "transfer/progress.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace tidelink {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler removes; empty for nothing. Written only with the signals held.
char removePath[PATH_MAX];

// The terminal to put back, and how; set before the handler goes in and cleared after
// it is gone, so the handler never sees them change.
int terminalFd = -1;
termios terminalSettings;

void onInterrupt(int signal) {
    if (removePath[0] != '\0') (void)::unlink(removePath);
    eraseProgressForExit();  // no status may stay behind on the marks' line
    // TCSANOW: waiting for output to drain could hang on a terminal that is gone.
    if (terminalFd >= 0) (void)::tcsetattr(terminalFd, TCSANOW, &terminalSettings);
    // SA_RESETHAND has put the default action back and SA_NODEFER leaves the signal
    // unblocked, so it ends the process right here, as it would have without us.
    (void)::raise(signal);
}

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

InterruptCleanup::InterruptCleanup(int terminal) {
    if (terminal >= 0 && ::tcgetattr(terminal, &terminalSettings) == 0) terminalFd = terminal;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSet();  // the other two wait while the handler runs
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int i = 0; i < 3; ++i) {
        if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (int i = 0; i < 3; ++i)
        if (installed_[i]) (void)::sigaction(kSignals[i], &previous_[i], nullptr);
    terminalFd = -1;
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t set = interruptSet();
    (void)::sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void removeOnInterrupt(const char* path) {
    if (path == nullptr || std::strlen(path) >= sizeof removePath)
        removePath[0] = '\0';
    else
        std::strcpy(removePath, path);
}

}  // namespace tidelink
