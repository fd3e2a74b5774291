/*
 * Starts the program on a pseudo-terminal, plays the device's part of the fixed exchanges and
 * checks what was printed. The constructor prepares the line and the folder before it launches the
 * process, since both must be ready when it starts. startUp() goes through exchange(), and
 * shutDown() waits for the exit. console() comes after the exit and uses splitBanner() to strip
 * the opening from the collected stdout.
 */
#include "testkit/session.h"

#include "testkit/wire.h"

namespace testkit {

using namespace std::string_literals;

std::string expectedOpening(std::string_view port, std::string_view rate) {
    return "Opening "s + std::string(port) + " at " + std::string(rate) + " bps...\n\n";
}

::testing::AssertionResult splitBanner(const std::string& out, std::string_view port, std::string_view rate,
                                       std::string* rest) {
    auto fail = [&](const char* what) {
        return ::testing::AssertionFailure() << what << " in the banner; stdout was " << describe(out.substr(0, 400));
    };
    std::string_view text = out;
    // Consumes `literal` from the front of text, so the checks below must run in output order.
    // substr clips at the end, so output that stops short fails the comparison and does not throw.
    auto take = [&](std::string_view literal) {
        if (text.substr(0, literal.size()) != literal) return false;
        text.remove_prefix(literal.size());
        return true;
    };
    // A credit line: eight blanks, then some text of the program's choosing.
    auto takeCredit = [&] {
        const auto end = text.find('\n');
        // A newline at index 8 would mean eight blanks and no text; at 9 there is one character,
        // so text[8] lies inside the line.
        if (end == std::string_view::npos || end <= 8) return false;
        if (text.substr(0, 8) != "        " || text[8] == ' ') return false;
        text.remove_prefix(end + 1);
        return true;
    };
    if (!take("tidelink : Omnigo/Unix File Transfer Program\n")) return fail("title line wrong");
    if (!takeCredit()) return fail("first credit line wrong");
    if (!takeCredit()) return fail("second credit line wrong");
    if (!take("\nEnter '?' for help.\n\n")) return fail("help hint wrong");
    if (!take(expectedOpening(port, rate))) return fail("opening line wrong");
    *rest = std::string(text);
    return ::testing::AssertionSuccess();
}

Tidelink::Tidelink() : Tidelink(Options {}) {}

// The initialisers read line and dir, which are declared before these members and so already
// exist.
Tidelink::Tidelink(Options options)
    : port_(options.port.value_or(line.slavePath())),
      rate_(options.shownRate),
      cwd_(options.subdirectory.empty() ? dir.path() : dir / options.subdirectory) {
    if (options.poison) line.poison();
    if (!options.waiting.empty()) {
        // With echo off, so that they wait on the program's side only.
        termios t = line.attributes();
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        ::tcsetattr(line.master(), TCSANOW, &t);
        EXPECT_TRUE(line.send(options.waiting));
    }
    std::filesystem::create_directories(cwd_);
    Program::Options run;
    run.argv = {TIDELINK_BIN, port_};
    run.argv.insert(run.argv.end(), options.args.begin(), options.args.end());
    run.cwd = cwd_;
    run.environment = options.environment;
    run.fileSizeLimit = options.fileSizeLimit;
    run.memoryLimit = options.memoryLimit;
    run.ignoreFileSizeSignal = options.ignoreFileSizeSignal;
    run.stdinPath = options.stdinPath;
    run.stdoutPath = options.stdoutPath;
    run.stderrPath = options.stderrPath;
    run.closedStream = options.closedStream;
    process_ = std::make_unique<Program>(run);
    line.watch(process_->pidfd());
    // An empty string still closes the input; with no value, that is left to type() and
    // endInput().
    if (options.typed) {
        type(*options.typed);
        endInput();
    }
}

::testing::AssertionResult Tidelink::exchange(std::string_view command, std::string_view reply) {
    // On a mismatch nothing is answered. A reply of "EBON ok" goes out as "EBON ok;".
    if (auto sent = line.expect(command); !sent) return sent;
    return line.send(std::string(reply) + ";");
}

::testing::AssertionResult Tidelink::startUp(std::string_view prompt) {
    if (auto ebon = exchange(kEbon, "EBON ok"); !ebon) return ebon << " (EBON at start-up)";
    return exchange(kStartDir, prompt) << " (start directory)";
}

::testing::AssertionResult Tidelink::shutDown() {
    if (auto ex = line.expect(kDisconnect); !ex) return ex << " (disconnect)";
    line.send("bye");
    if (const Exit exit = process_->wait(); exit != 0) {
        return ::testing::AssertionFailure()
               << ::testing::PrintToString(exit) << ", stderr " << describe(process_->err());
    }
    // Drained only after the exit, so that nothing the program wrote late is missed.
    if (const std::string more = line.drain(); !more.empty()) {
        return ::testing::AssertionFailure() << "after the disconnect command the line got " << describe(more);
    }
    return ::testing::AssertionSuccess();
}

std::string Tidelink::console() {
    std::string rest;
    const std::string out = process_->out();
    // splitBanner() leaves rest untouched on failure, so the whole output is returned and the
    // caller's own comparison can show it.
    if (auto ok = splitBanner(out, port_, rate_, &rest); !ok) {
        ADD_FAILURE() << ok.message();
        return out;
    }
    return rest;
}

}  // namespace testkit
