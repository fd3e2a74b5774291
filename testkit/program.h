// A Process inside a test. What goes wrong with the child is a failure of the test: a
// console it no longer reads, a deadline it does not keep. When it goes, what it wrote
// on standard error is shown if the test has failed, since it usually says why (a
// crash, a sanitizer's report), and it is kept in memory, so it does not go with the
// scratch folder. A sanitizer's report there fails the test even when all else passed.
#pragma once

#include <chrono>
#include <string_view>

#include "testkit/process.h"

namespace testkit {

class Program : public Process {
public:
    explicit Program(const Options& options) : Process(options) {}
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Types on its console; a failure when it no longer reads it or does not take it
    // all within the deadline.
    void input(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
    // Process::wait, and a failure when it did not end within the deadline and had to
    // be killed.
    Exit wait(std::chrono::milliseconds deadline = kDeadline);
};

// Whether a program's standard error holds a report of AddressSanitizer,
// LeakSanitizer or UndefinedBehaviorSanitizer.
bool holdsSanitizerReport(std::string_view err);

}  // namespace testkit
