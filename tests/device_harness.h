// The end-to-end harness: a pseudo-terminal that plays the handheld's end of
// the serial line, a child process (tidelink or omnigo-sim) with its console
// on pipes, and a scratch directory per test.
//
// Every wait has a deadline. A byte that does not come in time, or a different
// one, fails the test with a hex dump of what came instead; a child that does
// not end in time is killed and the test fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// Generous on purpose: CI may run the sanitizer build on two cores. A passing
// test never waits this long; only a failing one does.
constexpr std::chrono::milliseconds kDeadline {10'000};

// Device commands as the program must write them, spelled out by hand.
inline const std::string kEbon = "\033EBON!";
inline const std::string kEboff = "\033EBOFF!";
inline const std::string kStartDir = "\033CDB:\\geoworks\\document!";
inline const std::string kGetCwd = "\033CD!";
inline const std::string kDisconnect = "\033EX";

// "1b 45 42 |.EB|" style dump, 16 bytes a row.
std::string hexDump(std::string_view bytes);

// A byte string for failure messages: its length and its hex dump.
std::string describe(std::string_view bytes);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);

// A fresh directory under the system's temp dir, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Names of the entries, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

// The device's end of the line: the pty master. The harness also keeps one
// descriptor of the slave open, so the master does not report a hang-up
// before the program has opened the slave or after it has closed it.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    int heldSlave() const { return slave_; }

    // Puts the line into the worst state a port can be left in (cooked,
    // echoing, signals, CR/LF mapping, output processing, software and
    // hardware flow control, parity marking), so that any setting the program
    // forgets to make shows up in the bytes.
    void poison();
    termios attributes() const;
    // Rates as the kernel holds them (termios2), so arbitrary rates show too.
    unsigned outputSpeed() const;
    unsigned inputSpeed() const;

    // Reads exactly expected.size() bytes and compares them.
    ::testing::AssertionResult expect(std::string_view expected, std::chrono::milliseconds deadline = kDeadline);
    // Reads exactly n bytes (fewer only when the deadline passes).
    std::string read(std::size_t n, std::chrono::milliseconds deadline = kDeadline);
    // Reads bytes up to and including the first `stop` byte.
    std::string readThrough(char stop, std::chrono::milliseconds deadline = kDeadline);
    // Whatever the program has written that has not been read yet; meant for
    // after the program has ended, when all it wrote is already here.
    std::string drain();

    ::testing::AssertionResult send(std::string_view bytes, std::chrono::milliseconds deadline = kDeadline);
    // The device side hangs up: the master is closed.
    void hangUp();

    // Stop waiting for bytes as soon as this process (a pidfd) has ended, so
    // that a program that died fails the test at once, not at the deadline.
    void watch(int pidfd) { watched_ = pidfd; }

private:
    int watched_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A child process with stdin, stdout and stderr on pipes, in a session of its
// own (so no controlling terminal), reaped with a deadline.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program path
        std::filesystem::path cwd;
        std::optional<unsigned long> fileSizeLimit;  // RLIMIT_FSIZE, SIGXFSZ ignored
    };
    explicit Process(const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    void input(std::string_view text);
    void closeInput();

    // Exit status, 128 + signal for a signal, -1 when it had to be killed.
    int wait(std::chrono::milliseconds deadline = kDeadline);
    bool running();

    // Waits until stdout holds `text` (or the child has closed it).
    bool waitForOutput(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
    // Waits until stdout holds a full line; returns it without its "\n".
    std::optional<std::string> firstLine(std::chrono::milliseconds deadline = kDeadline);

    std::string out();
    std::string err();

private:
    void collect();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    bool outClosed_ = false;
    bool errClosed_ = false;
};

// What tidelink prints before it touches the line.
std::string expectedOpening(std::string_view port, std::string_view rate);

// Checks the banner and the opening line at the front of `out` and, when they
// are right, stores the rest of the output in `rest`.
::testing::AssertionResult splitBanner(const std::string& out, std::string_view port, std::string_view rate,
                                       std::string* rest);

// One tidelink run on its own pseudo-terminal and scratch directory (its
// current directory, where downloads land).
class Tidelink {
public:
    // The first prompt that start_up() answers with, as the device sends it
    // (without the closing ";") and as it is then printed.
    static constexpr std::string_view kPrompt = "B:\\GEOWORKS\\DOCUMENT>";
    static inline const std::string kShownPrompt = "B:\\GEOWORKS\\DOCUMENT> ";

    struct Options {
        std::vector<std::string> args;    // after the port; the port comes first
        std::optional<std::string> port;  // in place of the pty's slave path
        std::optional<unsigned long> fileSizeLimit;
        bool poison = true;
        std::string shownRate = "19200";  // the rate the opening line names
    };
    Tidelink();
    explicit Tidelink(Options options);

    PseudoTerminal line;
    ScratchDir dir;

    Process& program() { return *process_; }
    const std::string& port() const { return port_; }

    // The start-up exchange: EBON and its reply, the start directory and the
    // first prompt.
    ::testing::AssertionResult startUp(std::string_view prompt = kPrompt);
    // Expects `command` on the line and answers with `reply` and ";".
    ::testing::AssertionResult exchange(std::string_view command, std::string_view reply);
    void type(std::string_view text) { process_->input(text); }
    void endInput() { process_->closeInput(); }
    // Expects the disconnect command, answers it, and waits for exit status 0
    // with nothing more on the line.
    ::testing::AssertionResult shutDown();
    int wait(std::chrono::milliseconds deadline = kDeadline) { return process_->wait(deadline); }

    // Stdout after the banner and the opening line (fails the test if those
    // are wrong). Only meaningful once the program has ended.
    std::string console();

private:
    std::string port_;
    std::string rate_;
    std::unique_ptr<Process> process_;
};

// Test names for TEST_P tables whose rows carry a `name`.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

namespace {
// gtest prints a table row by its name instead of its bytes. (In the unnamed
// namespace so that argument-dependent lookup finds it for the rows, which
// live in each test file's unnamed namespace.)
template <class Row>
requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
}  // namespace

// Little-endian encodings written out for the scripted device.
std::string le16(unsigned value);
std::string le32(std::uint32_t value);

}  // namespace e2e
