// What an interrupt puts right before it ends the process.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process by their default action (SIGQUIT
// with a core dump where the limits allow one), and no disconnect command goes to the
// device. Three things must not outlive the process, though: the hidden temporary file
// of a download in progress, the terminal mode of the line editor while it waits at
// the prompt, and the serial line's own settings. While an InterruptCleanup lives, a
// handler removes the file, says on standard error which file was not saved, puts the
// terminal settings from before back, and ends the serial line as a fatal error does
// (a real port gets its settings back, unsent bytes dropped), then ends the process by
// the same signal at its default action, so that the exit status still shows the
// signal.
//
// A transfer's status line on the terminal is erased too, and an upload cut short says
// under which name the device may hold part of the file.
//
// The session's line editor (session/console_edit.cpp) relies on this module for the
// terminal: it lives here because the download's temporary file is the other half of
// the same handler.
//
// The handler does only async-signal-safe work (unlink, write, tcsetattr, ioctl, close,
// raise). The path it removes and the notice it writes sit in fixed buffers that change
// only while the signals are held back, so the handler never sees half of one and never
// misses a file that exists.
#pragma once

#include <signal.h>
#include <termios.h>

namespace tidelink {

// The signals that end a run and that the handler cleans up after.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
inline constexpr int kInterruptSignalCount = sizeof kInterruptSignals / sizeof kInterruptSignals[0];

// Puts the handler in place for the interrupt signals while it lives, except for a
// signal that came ignored (a run under nohup stays deaf to SIGHUP); the actions that
// were there before come back when it ends. With a terminal `fd`, its settings as they
// are now are what the handler puts back (a line editor that has the terminal chains
// to the handler once it has done its own part).
class InterruptCleanup {
public:
    explicit InterruptCleanup(int terminal = -1);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    struct sigaction previous_[kInterruptSignalCount] {};
    bool installed_[kInterruptSignalCount] {};
};

// Holds the interrupt signals back while it lives; one that comes meanwhile acts as
// soon as it ends.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t previous_ {};
};

// The file that the handler removes, or none (nullptr), and the line it then writes on
// standard error (nullptr: none). Call it only while an InterruptsHeld lives. A path
// of PATH_MAX bytes or more is not kept (none is); a notice too long for its buffer
// is cut short at a line end.
void removeOnInterrupt(const char* path, const char* notice = nullptr);

// The line the handler writes on standard error when it has no file to remove (an
// upload tells what the device may hold), or none (nullptr). Call it only while an
// InterruptsHeld lives.
void sayOnInterrupt(const char* notice);

}  // namespace tidelink
