#include "transfer/interrupt.h"

#include "link/open_posix.h"
#include "trace/trace.h"
#include "transfer/progress.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace tidelink {

namespace {

// What the handler removes and says; empty for nothing. Written only with the signals
// held.
char removePath[PATH_MAX];
char noticeText[2048];

// The terminal to put back, and how; set before the handler goes in and cleared after
// it is gone, so the handler never sees them change.
int terminalFd = -1;
termios terminalSettings;

void onInterrupt(int signal) {
    const int savedErrno = errno;
    traceSignal(signal);
    if (removePath[0] != '\0') (void)::unlink(removePath);
    eraseProgressForExit();  // no status may stay behind on the marks' line
    if (noticeText[0] != '\0') writeToStderr(noticeText, std::strlen(noticeText));
    // TCSANOW: waiting for output to drain could hang on a terminal that is gone.
    if (terminalFd >= 0) (void)::tcsetattr(terminalFd, TCSANOW, &terminalSettings);
    // The serial line as the run found it; what was not sent yet is dropped, since the
    // handler may not wait on a line that takes no more.
    releaseOmnigo(Unsent::kDrop);
    errno = savedErrno;
    // SA_RESETHAND has put the default action back and SA_NODEFER leaves the signal
    // unblocked, so it ends the process right here, as it would have without us.
    (void)::raise(signal);
}

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterruptSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

InterruptCleanup::InterruptCleanup(int terminal) {
    if (terminal >= 0 && ::tcgetattr(terminal, &terminalSettings) == 0) terminalFd = terminal;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSet();  // the others wait while the handler runs
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int i = 0; i < kInterruptSignalCount; ++i) {
        const int s = kInterruptSignals[i];
        if (::sigaction(s, nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(s, &action, nullptr) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (int i = 0; i < kInterruptSignalCount; ++i)
        if (installed_[i]) (void)::sigaction(kInterruptSignals[i], &previous_[i], nullptr);
    terminalFd = -1;
}

InterruptsHeld::InterruptsHeld() {
    const sigset_t set = interruptSet();
    (void)::sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void removeOnInterrupt(const char* path, const char* notice) {
    const bool fits = path != nullptr && std::strlen(path) < sizeof removePath;
    if (fits)
        std::strcpy(removePath, path);
    else
        removePath[0] = '\0';
    sayOnInterrupt(fits ? notice : nullptr);
}

void sayOnInterrupt(const char* notice) {
    noticeText[0] = '\0';
    if (notice == nullptr) return;
    std::size_t n = std::strlen(notice);
    if (n >= sizeof noticeText) {
        n = sizeof noticeText - 2;
        noticeText[n] = '\n';
        noticeText[n + 1] = '\0';
    } else {
        noticeText[n] = '\0';
    }
    std::memcpy(noticeText, notice, n);
}

}  // namespace tidelink
