// One tidelink run against a device scripted in the test: the pty master is the
// device's end of the line (e2e::PseudoTerminal, every read and write with a
// deadline), tidelink runs as a Child in a scratch directory of its own, where its
// downloads land, with its console read from and written to files beside it. The
// child is reaped with wait4, so a test can check the CPU time it used.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "child.h"
#include "device_harness.h"
#include "wire.h"

namespace reliability {

using namespace std::string_literals;
using namespace std::chrono_literals;

// The device's prompt, as sent (without the ";") and as tidelink shows it.
inline const std::string kPrompt = "B:\\GEOWORKS\\DOCUMENT>";
inline const std::string kShownPrompt = kPrompt + " ";

// How long a run may take to end once the line or the file system failed under it.
// A run that ends at once takes a few milliseconds; this bound is only reached by a
// run that hangs, and then the test fails.
constexpr std::chrono::milliseconds kEndWithin = 5s;

// CPU time that a run which waited on a dead line must stay under: a spin would use
// all of kEndWithin.
constexpr double kMaxCpuSeconds = 0.5;

class ScriptedSession {
public:
    // console: what is typed, in full. fileSizeLimit: RLIMIT_FSIZE, with SIGXFSZ
    // ignored from before the exec or left at its default. subdirectory: run in this
    // folder of dir (made here) instead of dir itself.
    explicit ScriptedSession(const std::string& console, std::optional<unsigned long> fileSizeLimit = std::nullopt,
                             const std::string& subdirectory = "", bool ignoreFileSizeSignal = true) {
        cwd_ = dir.path() / subdirectory;
        std::filesystem::create_directories(cwd_);
        const std::string files = (logs.path() / "console").string();
        writeFile(files + ".in", console);
        ChildOptions run;
        run.argv = {TIDELINK_BIN, line.slavePath()};
        run.cwd = cwd_.string();
        run.stdinPath = files + ".in";
        run.stdoutPath = files + ".out";
        run.stderrPath = files + ".err";
        run.fileSizeLimit = fileSizeLimit;
        run.ignoreFileSizeSignal = ignoreFileSizeSignal;
        child_.emplace(run);
    }

    e2e::PseudoTerminal line;
    e2e::ScratchDir dir;   // tidelink's folder (or its parent, with Options::subdirectory)
    e2e::ScratchDir logs;  // the console files, apart so that dir shows only downloads

    const std::filesystem::path& cwd() const { return cwd_; }
    std::string out() const { return readFile((logs.path() / "console.out").string()); }
    std::string err() const { return readFile((logs.path() / "console.err").string()); }

    // Expects `command` on the line and answers `reply` and ";".
    ::testing::AssertionResult exchange(std::string_view command, std::string_view reply) {
        if (auto sent = line.expect(command); !sent) return sent;
        return line.send(std::string(reply) + ";");
    }

    // EBON and the start directory, each answered; the second reply is the prompt.
    ::testing::AssertionResult startUp() {
        if (auto ebon = exchange(e2e::kEbon, "ok"); !ebon) return ebon << " (EBON at start-up)";
        return exchange(e2e::kStartDir, kPrompt) << " (start directory)";
    }

    ChildEnd end(std::chrono::milliseconds within = kEndWithin) { return child_->wait(within); }

private:
    std::filesystem::path cwd_;
    std::optional<Child> child_;
};

// The bytes the device receives for one host block up to its CRC word, read with
// the deadline of every line read: returns the unescaped data, or nullopt with a
// failure recorded when the frame is not a block or its CRC word is wrong.
inline std::optional<std::string> receiveBlock(e2e::PseudoTerminal& line) {
    const std::string start = line.read(1);
    if (start != "\x01") {
        ADD_FAILURE() << "expected a block start, got " << e2e::describe(start);
        return std::nullopt;
    }
    std::string data;
    for (;;) {
        const std::string b = line.read(1);
        if (b.empty()) {
            ADD_FAILURE() << "the block ended early after " << data.size() << " data bytes";
            return std::nullopt;
        }
        if (b[0] == '\x02') break;
        if (b[0] == '\x03') {
            const std::string escaped = line.read(1);
            if (escaped.empty()) return std::nullopt;
            data += static_cast<char>(static_cast<unsigned char>(escaped[0]) - 3);
        } else {
            data += b;
        }
    }
    const std::string crc = line.read(2);
    if (crc != e2e::le16(e2e::crc16(data))) {
        ADD_FAILURE() << "CRC word " << e2e::describe(crc) << "for " << data.size() << " data bytes";
        return std::nullopt;
    }
    return data;
}

}  // namespace reliability
