// One tidelink run against a device the test scripts byte by byte: the device's end of
// the line is a pseudo-terminal, tidelink runs as a Program on its slave with its
// console on pipes, in a scratch folder of its own (where its downloads land).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty.h"

namespace testkit {

// The scripted device's answers, as it sends them (without the closing ";"), and as
// tidelink then shows them on its console: the first prompt, which startUp() answers
// with, and the directory that the tests answer with after a transfer.
inline const std::string kPrompt = "B:\\GEOWORKS\\DOCUMENT>";
inline const std::string kShownPrompt = kPrompt + " ";
inline const std::string kCwd = "B:\\HERE>";
inline const std::string kShownCwd = kCwd + " ";
// What tidelink prints as it disconnects, the last of its standard output.
inline const std::string kBye = "\n\nDisconnecting...\n";

// What tidelink prints before it touches the line.
std::string expectedOpening(std::string_view port, std::string_view rate);

// Checks the banner and the opening line at the front of `out` and, when they are
// right, stores the rest of the output in `rest`.
::testing::AssertionResult splitBanner(const std::string& out, std::string_view port, std::string_view rate,
                                       std::string* rest);

class Tidelink {
public:
    struct Options {
        std::vector<std::string> args = {};    // after the port; the port comes first
        std::optional<std::string> port = {};  // in place of the pty's slave path
        std::optional<unsigned long> fileSizeLimit = {};
        std::optional<unsigned long> memoryLimit = {};  // RLIMIT_AS in bytes, as `ulimit -v` sets it
        bool poison = true;
        std::string shownRate = "19200";            // the rate the opening line names
        bool ignoreFileSizeSignal = true;           // with fileSizeLimit: SIGXFSZ ignored before the exec
        std::string subdirectory = "";              // run in this folder of dir (made here), not in dir
        std::string stdinPath = "";                 // stdin from this file, not a pipe (type() then fails)
        std::string stdoutPath = "";                // stdout to this file, not a pipe (console() then fails)
        std::string stderrPath = "";                // stderr to this file, not a pipe (err() reads it back)
        int closedStream = -1;                      // 0, 1 or 2: closed at exec
        std::string waiting = "";                   // bytes the device sent before the program opened the line
        std::vector<std::string> environment = {};  // "NAME=value" on top of the test's own
        std::optional<std::string> typed = {};      // the whole console, typed at once, then its end
    };
    Tidelink();
    explicit Tidelink(Options options);

    PseudoTerminal line;
    ScratchDir dir;

    Program& program() { return *process_; }
    const Program& program() const { return *process_; }
    const std::string& port() const { return port_; }
    // Where it runs: dir, or the subdirectory of dir the options named.
    const std::filesystem::path& cwd() const { return cwd_; }

    // The start-up exchange: EBON and its reply, the start directory and the first
    // prompt.
    ::testing::AssertionResult startUp(std::string_view prompt = kPrompt);
    // Expects `command` on the line and answers with `reply` and ";".
    ::testing::AssertionResult exchange(std::string_view command, std::string_view reply);
    void type(std::string_view text) { process_->input(text); }
    void endInput() { process_->closeInput(); }
    // Expects the disconnect command, answers it, and waits for exit status 0 with
    // nothing more on the line.
    ::testing::AssertionResult shutDown();
    // How it ended, its CPU time included; a failure when it had to be killed.
    Exit wait(std::chrono::milliseconds deadline = kDeadline) { return process_->wait(deadline); }

    // Stdout after the banner and the opening line (fails the test if those are
    // wrong). Only meaningful once the program has ended.
    std::string console();

private:
    std::string port_;
    std::string rate_;
    std::filesystem::path cwd_;
    std::unique_ptr<Program> process_;
};

// Test names for TEST_P tables whose rows carry a `name`.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace testkit
