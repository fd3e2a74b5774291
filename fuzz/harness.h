// What every fuzz target shares: the conversation with the code under test, its work
// directory, and the checks that hold after every run.
//
// The fuzzer's bytes are what the device sends. `converse` hands the code under test
// the in-memory line (memory_line.h) as its port and the in-memory work directory
// (memory_files.h) as its current folder, and catches what it prints. So the code
// reads the input, then meets the end of the line (tidelink::Fatal), and a run makes
// no system call per byte or per file.
#pragma once

#include "memory_files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tidelink::fuzz {

// What the code under test wrote, and how its run ended.
struct Exchange {
    std::string written;  // to the line
    std::string out;      // on standard output
    std::string err;      // on standard error
    bool fatal = false;   // it threw tidelink::Fatal
    std::string message;  // what() of that Fatal
};

// Runs `code(port)` against `device`. Fatal is caught and recorded; any other
// exception is a finding.
Exchange converse(std::string_view device, const std::function<void(int port)>& code);

// Once per process, from LLVMFuzzerInitialize: the streams that catch the code's
// output, SIGPIPE and SIGXFSZ ignored as the program ignores them, and an empty
// private folder that is current while the code runs, so that a relative name the
// in-memory directory does not catch still lands nowhere that matters.
void setUp(int* argc, char*** argv);

// The longest file name the work directory takes.
constexpr std::size_t nameMax() { return kNameMax; }

// The plain files of the work directory, by name, with their content.
using Files = std::map<std::string, std::string>;

// A FIFO in the work directory that a target keeps for all its runs; the checks pass
// over it and no run removes it.
void keepFifo(const std::string& name);

// A plain file in the work directory, written whole before a run.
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

// That the work directory holds exactly `expected` (besides the kept FIFOs), every
// file complete, and no file is left open; then empties it for the next run.
void checkFiles(const Files& expected);

}  // namespace tidelink::fuzz
