#include "session/ends.h"

#include "console/printer.h"
#include "link/device_commands.h"
#include "link/line.h"
#include "link/open_posix.h"
#include "process/end_duties.h"
#include "session/console.h"
#include "trace/trace.h"
#include "transfer/progress.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace tidelink {

namespace {

// The terminal a signal end puts back, and how; changed only with the end signals held,
// so the handler never sees half of it.
int terminalFd = -1;
termios terminalSettings;

// The terminal whose foreground this run's process group had when the session began,
// or -1: a "!" command's shell with job control takes the foreground into a group of its
// own, and a run that ends meanwhile gives it back to the shell that started it.
int foregroundFd = -1;
pid_t foregroundGroup = -1;

}  // namespace

// ---- The normal end ------------------------------------------------------------------

void endNormally(int port, char* reply) {
    std::fputs("\n\nDisconnecting...\n", stdout);
    checkStdout();
    writeLine(port, code::kEx.data(), code::kEx.size());
    // Up to three bytes; nothing depends on them. A line found gone is left alone:
    // closeOmnigo does nothing more to it.
    (void)readLineBefore(port, reinterpret_cast<unsigned char*>(reply), 3,
                         std::chrono::steady_clock::now() + std::chrono::seconds(1));
    closeOmnigo(port);
    stopTrace();  // its last write may fail too
}

// ---- The fatal end -------------------------------------------------------------------

namespace {

// What a transfer cut short by the fatal error leaves, said as the signal end says it.
// The download's file is mostly gone already, removed on the way here.
void sayWhatWasCutShort() {
    std::string notice;
    {
        const InterruptsHeld held;
        if (const char* path = fileToRemoveAtEnd(); *path != '\0') (void)::unlink(path);
        notice = noticeAtEnd();
        removeAtEnd(nullptr);
    }
    // The signal end's lead line is for the cursor a signal finds; the fatal message
    // before this one has ended its line.
    if (notice.starts_with('\n')) notice.erase(0, 1);
    if (!notice.empty()) printer().warn(notice);
}

}  // namespace

int endFatally(const Fatal& fatal) {
    printer().warn(fatal.what());
    sayWhatWasCutShort();
    // The trace first: putting the line back waits for its last bytes to go out.
    stopTrace();
    releaseOmnigo(Unsent::kDrain);
    return 1;
}

// ---- The signal end ------------------------------------------------------------------

namespace {

// The foreground back to this run's group, so that the shell that started the run gets
// its terminal once the run is gone. The run is in the background now, so SIGTTOU is
// held back while it asks: it would stop the run instead.
void takeForegroundBack() {
    if (foregroundFd < 0 || ::tcgetpgrp(foregroundFd) == foregroundGroup) return;
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    (void)::sigprocmask(SIG_BLOCK, &ttou, &before);
    (void)::tcsetpgrp(foregroundFd, foregroundGroup);
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Only async-signal-safe work: tcgetpgrp, tcsetpgrp, sigprocmask, write, poll,
// clock_gettime, unlink, tcsetattr, ioctl, close, raise.
void onEndSignal(int signal) {
    const int savedErrno = errno;
    takeForegroundBack();
    traceSignal(signal);
    if (const char* path = fileToRemoveAtEnd(); *path != '\0') (void)::unlink(path);
    eraseProgressForExit();  // no status may stay behind on the marks' line
    // Bounded: a stderr pipe whose reader no longer reads must not hold the end here.
    if (const char* notice = noticeAtEnd(); *notice != '\0')
        (void)writeBefore(STDERR_FILENO, notice, std::strlen(notice), monotonicMs() + kSignalWriteMs);
    // TCSANOW: waiting for output to drain could hang on a terminal that is gone.
    if (terminalFd >= 0) (void)::tcsetattr(terminalFd, TCSANOW, &terminalSettings);
    // The serial line as the run found it; what was not sent yet is dropped, since the
    // handler may not wait on a line that takes no more.
    releaseOmnigo(Unsent::kDrop);
    errno = savedErrno;
    // SA_RESETHAND has put the default action back; the signal is held while the
    // handler runs, so raise leaves it pending, and it ends the process as the handler
    // returns, as it would have without us.
    (void)::raise(signal);
}

}  // namespace

// ---- The exit end -------------------------------------------------------------------

namespace {

// A process that exits past every end here (exit() from anywhere) still writes out
// what its trace holds.
void placeExitEnd() {
    static const bool placed = std::atexit(stopTrace) == 0;
    (void)placed;
}

}  // namespace

// ---- In place for a session ----------------------------------------------------------

SessionEnds::SessionEnds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && foregroundFd < 0; ++fd) {
        if (::isatty(fd) == 0 || ::tcgetpgrp(fd) != ::getpgrp()) continue;
        foregroundGroup = ::getpgrp();
        foregroundFd = fd;
    }
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    // Every end signal waits while the handler runs, the handled one too: a second
    // Ctrl-C must not take the default action half way through putting things back.
    action.sa_mask = endSignalSet();
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (std::size_t i = 0; i < kEndSignalCount; ++i) {
        const int s = kEndSignals[i].number;
        if (::sigaction(s, nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(s, &action, nullptr) == 0;
    }
    placeExitEnd();
}

SessionEnds::~SessionEnds() {
    for (std::size_t i = 0; i < kEndSignalCount; ++i)
        if (installed_[i]) (void)::sigaction(kEndSignals[i].number, &previous_[i], nullptr);
}

TerminalAtEnd::TerminalAtEnd(int fd) {
    termios now {};
    if (fd < 0 || ::tcgetattr(fd, &now) != 0) return;
    const InterruptsHeld held;
    terminalSettings = now;
    terminalFd = fd;
}

TerminalAtEnd::~TerminalAtEnd() {
    const InterruptsHeld held;
    terminalFd = -1;
}

}  // namespace tidelink
