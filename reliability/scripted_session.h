// One tidelink run against a device scripted in the test: the kit's Tidelink session
// (testkit/session.h), with the whole console typed at once and the line left as the
// pty makes it. The child is reaped with wait4, so a test can check the CPU time it
// used.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "child.h"
#include "testkit/session.h"
#include "testkit/wire.h"

// The kit under the name these tests were first written with.
namespace e2e = testkit;

namespace reliability {

using namespace std::string_literals;
using namespace std::chrono_literals;

// The device's prompt, as sent (without the ";") and as tidelink shows it.
inline const std::string kPrompt(testkit::Tidelink::kPrompt);
inline const std::string kShownPrompt = testkit::Tidelink::kShownPrompt;

// How long a run may take to end once the line or the file system failed under it.
// A run that ends at once takes a few milliseconds; this bound is only reached by a
// run that hangs, and then the test fails.
constexpr std::chrono::milliseconds kEndWithin = 5s;

// CPU time that a run which waited on a dead line must stay under: a spin would use
// all of kEndWithin.
constexpr double kMaxCpuSeconds = 0.5;

class ScriptedSession : public testkit::Tidelink {
public:
    // console: what is typed, in full. fileSizeLimit: RLIMIT_FSIZE, with SIGXFSZ
    // ignored from before the exec or left at its default. subdirectory: run in this
    // folder of dir (made here) instead of dir itself.
    explicit ScriptedSession(const std::string& console, std::optional<unsigned long> fileSizeLimit = std::nullopt,
                             const std::string& subdirectory = "", bool ignoreFileSizeSignal = true)
        : Tidelink(Options {.args = {},
                            .port = {},
                            .fileSizeLimit = fileSizeLimit,
                            .poison = false,
                            .shownRate = "19200",
                            .ignoreFileSizeSignal = ignoreFileSizeSignal,
                            .subdirectory = subdirectory}) {
        type(console);
        endInput();
    }

    std::string out() const { return program().out(); }
    std::string err() const { return program().err(); }

    ChildEnd end(std::chrono::milliseconds within = kEndWithin) { return Tidelink::wait(within); }
};

// The bytes the device receives for one host block up to its CRC word, read with
// the deadline of every line read: returns the unescaped data, or nullopt with a
// failure recorded when the frame is not a block or its CRC word is wrong.
inline std::optional<std::string> receiveBlock(testkit::PseudoTerminal& line) {
    const std::string start = line.read(1);
    if (start != "\x01") {
        ADD_FAILURE() << "expected a block start, got " << testkit::describe(start);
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
    if (crc != testkit::le16(testkit::crc16(data))) {
        ADD_FAILURE() << "CRC word " << testkit::describe(crc) << "for " << data.size() << " data bytes";
        return std::nullopt;
    }
    return data;
}

}  // namespace reliability
