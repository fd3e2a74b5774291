// A child process for the reliability checks: its console comes from and goes to
// files, it runs in a session of its own (no controlling terminal, so a hang-up of
// the line cannot reach it as SIGHUP), and it is reaped with wait4 so that the CPU
// time it used can be checked. Every wait has a deadline; a child still running at
// the deadline is killed.
//
// Safe to use from several threads at once: nothing but async-signal-safe calls run
// between fork and exec, and every descriptor the parent opens is close-on-exec. The
// child gets SIGTERM when the thread that started it ends, so a killed soak or test
// leaves nothing running; keep a Child within the thread that made it. Linux only
// (pidfd, PR_SET_PDEATHSIG), as these checks are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string cwd;                // empty: the parent's
    std::string stdinPath = "/dev/null";
    std::string stdoutPath = "/dev/null";  // created or emptied
    std::string stderrPath = "/dev/null";
    // RLIMIT_FSIZE for the child. With SIGXFSZ ignored a write past the limit fails
    // with EFBIG; at its default the signal kills a program that does not ignore it
    // itself.
    std::optional<unsigned long> fileSizeLimit;
    bool ignoreFileSizeSignal = true;
};

struct ChildEnd {
    bool ended = false;     // false: it was still running at the deadline and was killed
    int status = -1;        // exit status, or 128 + the signal that ended it
    double cpuSeconds = 0;  // user + system time, from wait4
};

class Child {
public:
    explicit Child(const ChildOptions& options);  // throws std::runtime_error when it cannot start
    ~Child();                                     // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();  // reaps it when it has ended
    void signal(int sig);
    ChildEnd wait(std::chrono::milliseconds deadline);

private:
    void reap(int flags);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ChildEnd> end_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace reliability
