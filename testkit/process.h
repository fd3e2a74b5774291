// The one child-process launcher of the tests and the benchmark.
//
// A Process runs a program with each standard stream on a pipe or a file, or with its
// console on a terminal. It runs in a session of its own (without a terminal of its own
// it has no controlling terminal, so the hang-up of a pty cannot reach it as SIGHUP),
// with every signal at its default and unblocked (SIGXFSZ ignored when a file-size
// limit asks for it) but those it is told to ignore, without core files, and it gets
// SIGTERM when the thread that started it ends, so a test binary that is killed leaves
// nothing running. What it writes to a pipe is read by a thread of the Process as it
// comes and kept in memory, so the child never blocks on a full pipe and nothing it
// said is lost with a scratch folder. It is reaped with wait4, so its CPU time is
// known. Every wait has a deadline; a child still running at its deadline, or when its
// Process goes, is killed.
//
// Only async-signal-safe calls run between fork and exec, and every descriptor the
// parent opens is close-on-exec, so Processes may be started from several threads at
// once; keep each within the thread that made it. Linux only (pidfd, PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/deadline.h"

namespace testkit {

// How a child ended.
struct Exit {
    bool ended = false;     // false: still running at the deadline, and killed
    int status = -1;        // exit status, or 128 + the signal that ended it
    double cpuSeconds = 0;  // user + system time, from wait4

    // Equal to an exit status (128 + a signal for a signal) when the child ended with
    // it before its deadline: EXPECT_EQ(p.wait(), 0).
    bool operator==(int exitStatus) const { return ended && status == exitStatus; }
};
void PrintTo(const Exit& exit, std::ostream* os);

class Process {
public:
    struct Options {
        std::vector<std::string> argv;   // argv[0]: a path, or a name looked up in PATH
        std::filesystem::path cwd = {};  // empty: the parent's
        // "NAME=value" entries set on top of the parent's environment.
        std::vector<std::string> environment = {};
        // RLIMIT_FSIZE. With SIGXFSZ ignored a write past it fails with EFBIG; at its
        // default the signal kills a program that does not ignore it itself.
        std::optional<unsigned long> fileSizeLimit = {};
        bool ignoreFileSizeSignal = true;
        // RLIMIT_AS, as `ulimit -v` sets it (in bytes): an allocation past it fails.
        std::optional<unsigned long> memoryLimit = {};
        // Signals that come ignored across the exec, as nohup leaves SIGHUP; every other
        // one is at its default.
        std::vector<int> ignoredSignals = {};
        // Each stream: empty for a pipe (stdin is fed with write(), stdout and stderr
        // are kept in memory), or the path of a file or a terminal. Output files are
        // created or emptied; one path for both shares one file.
        std::string stdinPath = "";
        std::string stdoutPath = "";
        std::string stderrPath = "";
        // The slave of a pseudo-terminal as the console, the way a person runs the
        // program: its stdin and stdout, and the controlling terminal of its session,
        // so that it gets the terminal's signals. In place of stdinPath and stdoutPath.
        std::string terminal = "";
        // One of 0, 1 and 2 that the program finds closed at exec, as after `2>&-`.
        int closedStream = -1;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit Process(const Options& options);
    ~Process();  // kills and reaps a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const Options& options() const { return options_; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }  // readable once the child has ended

    // Writes to its standard input; false once it no longer reads it, or when it has
    // not taken it all by the deadline.
    bool write(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
    void closeInput();
    // Waits until it has read all that was written to its standard input (a pipe), or
    // until the deadline; whether it has.
    bool inputTaken(std::chrono::milliseconds deadline = kDeadline) const;

    bool running();  // reaps it when it has ended
    void signal(int sig);
    // Waits for the end until the deadline, then kills it. Once it has ended, every call
    // returns the same.
    Exit wait(std::chrono::milliseconds deadline = kDeadline);
    // Kills it if it still runs and reaps it; what it wrote is then complete.
    void stop();

    // What it has written so far (from the file, when the stream went to one; nothing
    // when it went to a terminal).
    std::string out() const;
    std::string err() const;
    // Waits until its stdout holds `text`, or until it closes stdout.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
    // Waits until done(stdout so far) holds, or until it closes stdout; returns done().
    bool waitUntilOutput(const std::function<bool(std::string_view)>& done,
                         std::chrono::milliseconds deadline = kDeadline);
    // Waits until its stderr holds `text`, or until it closes stderr.
    bool waitForError(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
    // Waits until stdout holds a full line; returns it without its "\n".
    std::optional<std::string> firstLine(std::chrono::milliseconds deadline = kDeadline);

private:
    // Waits until done(what stream 1 or 2 holds so far) holds, or until the child closes it.
    bool waitUntil(int stream, const std::function<bool(std::string_view)>& done, std::chrono::milliseconds deadline);
    void openStreams(int (&child)[3]);
    void collect();
    void reap(int flags);
    void finishReading(Clock::time_point until);

    Options options_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;  // pipes; -1 for a stream that went to a file
    int err_ = -1;
    int wake_[2] = {-1, -1};  // tells the reader to stop
    std::optional<Exit> exit_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string outText_;
    std::string errText_;
    bool outClosed_ = false;
    bool errClosed_ = false;
};

}  // namespace testkit
