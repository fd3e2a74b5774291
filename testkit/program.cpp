/*
 * Turns trouble with a child process into failures of the running test. Console input and waiting
 * report on the spot. The destructor stops the child first and then judges its whole standard
 * error: a sanitizer's report fails the test, and other text is printed only when the test has
 * already failed.
 */
#include "testkit/program.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testkit/files.h"

namespace testkit {

bool holdsSanitizerReport(std::string_view err) {
    // Two patterns are needed, since a line from UndefinedBehaviorSanitizer reads
    // "file:line:column: runtime error: ..." and need not name its tool the way "ERROR:
    // AddressSanitizer: ..." does.
    return err.find("Sanitizer:") != std::string_view::npos || err.find(": runtime error: ") != std::string_view::npos;
}

Program::~Program() {
    // All it wrote is here only once it has ended.
    stop();
    const std::string text = err();
    const std::string who = options().argv[0] + " (pid " + std::to_string(pid()) + ")";
    if (holdsSanitizerReport(text)) {
        ADD_FAILURE() << "a sanitizer reported an error in " << who << "; its standard error:\n" << text;
    } else if (::testing::Test::HasFailure()) {
        // On stdout, where the failure it explains was printed.
        if (text.empty()) {
            std::printf("---- %s wrote nothing on standard error\n", who.c_str());
        } else {
            std::printf("---- standard error of %s:\n%s%s---- end of its standard error\n", who.c_str(), text.c_str(),
                        text.back() == '\n' ? "" : "\n");
        }
        std::fflush(stdout);
    }
}

void Program::input(std::string_view text, std::chrono::milliseconds deadline) {
    if (!write(text, deadline)) ADD_FAILURE() << "the program no longer reads its console input";
}

Exit Program::wait(std::chrono::milliseconds deadline) {
    const Exit exit = Process::wait(deadline);
    if (!exit.ended) {
        ADD_FAILURE() << "process " << pid() << " did not end within " << deadline.count()
                      << " ms; killed it.\nstdout so far: " << describe(out()) << "stderr so far: " << describe(err());
    }
    return exit;
}

}  // namespace testkit
