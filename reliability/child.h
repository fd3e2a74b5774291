// A child process for the reliability checks: the test kit's launcher, with its console
// from and to files (/dev/null unless named), reaped with wait4 so that the CPU time it
// used can be checked. Every wait has a deadline; a child still running at the deadline
// is killed. Throws std::runtime_error when it cannot start. See testkit/process.h.
#pragma once

#include <chrono>

#include "testkit/files.h"
#include "testkit/process.h"

namespace reliability {

struct ChildOptions : testkit::Process::Options {
    ChildOptions() { stdinPath = stdoutPath = stderrPath = "/dev/null"; }
};

using ChildEnd = testkit::Exit;

class Child : public testkit::Process {
public:
    explicit Child(const ChildOptions& options) : Process(options) {}
    ChildEnd wait(std::chrono::milliseconds deadline) { return Process::wait(deadline); }
};

using testkit::readFile;
using testkit::writeFile;

}  // namespace reliability
