// One tidelink run against a device scripted in the test: the kit's Tidelink session
// (testkit/session.h), with the whole console typed at once and the line left as the
// pty makes it. The child is reaped with wait4, so a test can check the CPU time it
// used; a run that does not end by the kit's deadline after the line or the file system
// failed under it hangs, and fails the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/session.h"
#include "testkit/wire.h"

namespace reliability {

// CPU time that a run which waited on a dead line must stay under: a spin would use
// all of the time until its deadline.
constexpr double kMaxCpuSeconds = 0.5;

class ScriptedSession : public testkit::Tidelink {
public:
    // console: what is typed, in full. fileSizeLimit: RLIMIT_FSIZE, with SIGXFSZ
    // ignored from before the exec or left at its default. subdirectory: run in this
    // folder of dir (made here) instead of dir itself.
    explicit ScriptedSession(const std::string& console, std::optional<unsigned long> fileSizeLimit = std::nullopt,
                             const std::string& subdirectory = "", bool ignoreFileSizeSignal = true)
        : Tidelink(Options {.fileSizeLimit = fileSizeLimit,
                            .poison = false,
                            .ignoreFileSizeSignal = ignoreFileSizeSignal,
                            .subdirectory = subdirectory}) {
        type(console);
        endInput();
    }

    std::string out() const { return program().out(); }
    std::string err() const { return program().err(); }
};

}  // namespace reliability
