// tidelink with its console on a terminal of its own (a pseudo-terminal, never a real
// one), as a person runs it: OnATerminal starts it on a line, TerminalSession also
// plays the device's side of the start-up.
#pragma once

#include <locale.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/deadline.h"
#include "testkit/files.h"
#include "testkit/locales.h"
#include "testkit/process.h"
#include "testkit/program.h"
#include "testkit/pty.h"
#include "testkit/session.h"
#include "testkit/wire.h"

namespace testkit {

// tidelink with its console on a terminal of its own, as a person runs it, so that
// the line editor (when built in) has the terminal while the prompt waits. The
// terminal starts out cooked, as a shell leaves it. Standard error goes to a pipe.
class OnATerminal {
public:
    // With `hangUpIgnored`, the program starts with SIGHUP ignored, as under nohup;
    // `environment` is set on top of the test's own. A `wrapper` (a shell and its
    // arguments, say) is started in its place with the program and the line as its
    // last two arguments; pid() is then the wrapper's.
    OnATerminal(const PseudoTerminal& line, const ScratchDir& dir, bool hangUpIgnored = false,
                std::vector<std::string> environment = {}, std::vector<std::string> wrapper = {})
        : before(cooked(console)),
          program_({.argv = withWrapper(std::move(wrapper), line),
                    .cwd = dir.path(),
                    .environment = std::move(environment),
                    .ignoredSignals = hangUpIgnored ? std::vector<int> {SIGHUP} : std::vector<int> {},
                    .terminal = console.slavePath()}) {}

    pid_t pid() const { return program_.pid(); }
    // Reads the console until it has shown `text`, `times` times in all.
    ::testing::AssertionResult shows(std::string_view text, std::size_t times = 1) {
        auto seen = [&] {
            std::size_t n = 0;
            for (std::size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
            return n;
        };
        for (const auto until = Clock::now() + kDeadline; seen() < times;) {
            if (Clock::now() >= until)
                return ::testing::AssertionFailure() << "the console never showed " << describe(text) << times
                                                     << " time(s), but " << describe(screen_);
            screen_ += console.read(4096, std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }
    // The device's side of the start-up exchange on `line`, with `prompt` as the first
    // prompt, until the console shows it (as `shown`, when that is given).
    ::testing::AssertionResult startUp(PseudoTerminal& line, std::string_view prompt = kPrompt,
                                       std::string_view shown = {}) {
        if (auto r = line.expect(kEbon); !r) return r;
        if (auto r = line.send("ok;"); !r) return r;
        if (auto r = line.expect(kStartDir); !r) return r;
        if (auto r = line.send(std::string(prompt) + ";"); !r) return r;
        return shows(shown.empty() ? prompt : shown);
    }
    // What the console has shown so far, as far as shows() has read it.
    const std::string& screen() const { return screen_; }
    void type(std::string_view text) { ASSERT_TRUE(console.send(text)); }
    Exit wait() { return program_.wait(); }
    std::string err() const { return program_.err(); }

    PseudoTerminal console;
    const termios before;  // the console's settings when the program started

private:
    static std::vector<std::string> withWrapper(std::vector<std::string> wrapper, const PseudoTerminal& line) {
        wrapper.insert(wrapper.end(), {TIDELINK_BIN, line.slavePath()});
        return wrapper;
    }
    // The console as a shell leaves it: cooked, echoing, with signals.
    static termios cooked(const PseudoTerminal& console) {
        termios t = console.attributes();
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8 | CREAD;
        tcsetattr(console.master(), TCSANOW, &t);
        return console.attributes();
    }

    Program program_;
    std::string screen_;
};

// A session at a terminal, as a person types it, in the locale's encoding: the start-up
// exchange with `prompt` as the first prompt, which the console must show as its bytes.
struct TerminalSession {
    // `environment`: more of it, beside the locale and TERM=xterm; `shown`: the prompt
    // as the console shows it, when that is not its bytes.
    TerminalSession(const char* locale, const std::string& prompt, std::vector<std::string> environment = {},
                    const std::string& shown = {})
        : run(line, dir, false, withLocale(locale, std::move(environment))) {
        EXPECT_TRUE(run.startUp(line, prompt, shown));
    }
    // Ctrl-D at an empty line ends the session as quit does.
    ::testing::AssertionResult quit() {
        run.type("\x04");
        if (auto bye = line.expect(kDisconnect); !bye) return bye;
        if (const Exit exit = run.wait(); exit != 0)
            return ::testing::AssertionFailure()
                   << ::testing::PrintToString(exit) << ", stderr " << describe(run.err());
        return ::testing::AssertionSuccess();
    }

    // Test code skips a locale that localeEnvironment() cannot give before it gets here.
    static std::vector<std::string> withLocale(const char* locale, std::vector<std::string> environment) {
        environment.insert(environment.end(), {std::string("LC_ALL=") + locale, "TERM=xterm"});
        const std::vector<std::string> more = localeEnvironment(locale).value_or(std::vector<std::string> {});
        environment.insert(environment.end(), more.begin(), more.end());
        return environment;
    }

    PseudoTerminal line;
    ScratchDir dir;
    OnATerminal run;
};

}  // namespace testkit
