// What every fuzz target shares: a line to the code under test, a scratch directory,
// and the checks that hold after every run.
//
// The fuzzer's bytes are what the device sends. `converse` hands the code under test
// one end of a socketpair as its port; a helper thread plays the device bytes into the
// other end, hangs up its sending side after the last one and collects whatever the
// code writes back. So the code reads the input, then meets the end of the line
// (tidelink::Fatal), and neither side can block the other however much either writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::fuzz {

// What the code under test wrote to the line, and how its run ended.
struct Exchange {
    std::string written;
    bool fatal = false;   // it threw tidelink::Fatal
    std::string message;  // what() of that Fatal
};

// Runs `code(port)` against `device`. Fatal is caught and recorded; any other
// exception is a finding.
Exchange converse(std::string_view device, const std::function<void(int port)>& code);

// Once per process, from LLVMFuzzerInitialize: standard output to /dev/null, SIGPIPE
// and SIGXFSZ ignored, and a private scratch directory made. The code under test runs
// with its work directory current; that directory sits alone inside a parent of its
// own, so anything created beside it shows up.
void setUp(int* argc, char*** argv);

// `name` in the work directory (an absolute name as it stands).
std::string workPath(const std::string& name);

// The longest file name the work directory's file system takes.
std::size_t nameMax();

struct Entry {
    std::string name;
    bool plain = false;  // a regular file
};
// Everything in the work directory except "." and "..".
std::vector<Entry> listWorkDir();
// Whether anything but the work directory appeared beside it.
bool besideWorkDir();
// Removes every plain file from the work directory.
void clearWorkDir();

// A file in the work directory, read or written whole.
std::string readFile(const std::string& name);
void writeFile(const std::string& name, std::string_view content);

// Reports a broken invariant on standard error and aborts, so the fuzzer keeps the
// input as a crash.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hex of at most `limit` bytes, for messages.
std::string hex(std::string_view bytes, std::size_t limit = 64);

// That the run ended as expected (in Fatal or by returning), and that the code wrote
// exactly `expected`; otherwise shows where they part.
void checkEnding(const Exchange& ex, bool fatal);
void checkWritten(const Exchange& ex, std::string_view expected);

// Checks shared by the download targets: only plain files in the work directory,
// nothing beside it, no temporary ("*.part") file left, and every file named by a
// name that `device` carried, terminated by 0x00 (a name the device sent back, or its
// last component).
void checkDownloadedNames(std::string_view device);

}  // namespace tidelink::fuzz
