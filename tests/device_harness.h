// What the end-to-end tests share beyond the kit: the kit's names in scope, and table
// rows printed by their names. A pseudo-terminal plays the handheld's end of the serial
// line (testkit/pty.h), a child runs through the kit's launcher with its console on
// pipes or on a terminal (testkit/program.h), and each test has scratch folders of its
// own (testkit/files.h).
//
// Every wait has the kit's deadline. A byte that does not come in time, or a different
// one, fails the test with a hex dump of what came instead; a child that does not end
// in time is killed and the test fails, and its standard error is shown.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/device_side.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty.h"
#include "testkit/session.h"
#include "testkit/wire.h"

namespace e2e {

using namespace testkit;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {
// gtest prints a table row by its name instead of its bytes. (In the unnamed namespace
// so that argument-dependent lookup finds it for the rows, which live in each test
// file's unnamed namespace.)
template <class Row>
requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
}  // namespace

// Every refusal to open a port: the banner and the opening line, then the message on
// stderr, exit status 1, and not one byte to anything. runRefused() starts the program
// on `port` with its console input closed and checks what stdout holds.
struct OpenFailureResult {
    int status;
    std::string out;
    std::string err;
};

inline OpenFailureResult runRefused(const std::string& port, std::vector<std::string> args,
                                    const std::string& shownRate, const ScratchDir& dir) {
    Program::Options run {.argv = {TIDELINK_BIN, port}, .cwd = dir.path()};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    Program p(run);
    p.closeInput();
    OpenFailureResult r {p.wait().status, p.out(), p.err()};
    std::string rest;
    EXPECT_TRUE(splitBanner(r.out, port, shownRate, &rest));
    EXPECT_EQ(rest, "") << "nothing may follow the opening line on stdout";
    return r;
}

inline void expectRefusal(const OpenFailureResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Couldn't open port!\n")) << describe(r.err);
    // Then the reason, and possibly what to do about it, in whole lines.
    const auto extra = std::string_view(r.err).substr(std::min(r.err.size(), std::size_t {20}));
    EXPECT_TRUE(!extra.empty() && extra.front() != '\n') << describe(r.err);
    EXPECT_TRUE(r.err.ends_with("\n")) << describe(r.err);
}

}  // namespace e2e
