/*
 * Starts a program with its console on files and follows it until it is reaped. The constructor
 * opens the files, forks and execs, and keeps the pid and, where the kernel gives one, a pidfd to
 * sleep on. From then on end_ is the shared state: empty until reap() collects the child, then
 * holding its status and CPU time. The other methods look at end_ before they use pid_, because a
 * reaped pid may belong to another process.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace reliability {

namespace {

// O_CLOEXEC keeps the original descriptor out of the new program; the copies that dup2 puts on 0,
// 1 and 2 lack the flag and stay open.
int openOrThrow(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

Child::Child(const ChildOptions& options) {
    // Everything the child needs is prepared here: after fork only plain system calls.
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int in = openOrThrow(options.stdinPath, O_RDONLY);
    const int out = openOrThrow(options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
    // One path for both outputs shares a single file offset through dup, so neither stream
    // overwrites the other.
    const int err = options.stderrPath == options.stdoutPath
                        ? ::dup(out)
                        : openOrThrow(options.stderrPath, O_WRONLY | O_CREAT | O_TRUNC);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const bool limit = options.fileSizeLimit.has_value();
    const bool ignoreSignal = options.ignoreFileSizeSignal;
    const rlimit fsize {limit ? *options.fileSizeLimit : 0, limit ? *options.fileSizeLimit : 0};

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A parent that dies, even by SIGKILL, takes its children along; an emulator
        // waiting for its next host would otherwise wait for ever.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl call sends no signal, so a changed parent pid is the
        // only sign of it.
        if (::getppid() != parent) ::_exit(125);
        ::setsid();
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        if (limit) {
            action.sa_handler = ignoreSignal ? SIG_IGN : SIG_DFL;
            ::sigaction(SIGXFSZ, &action, nullptr);
            ::setrlimit(RLIMIT_FSIZE, &fsize);
        }
        if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved first, since close may change errno.
    const int forkErrno = errno;
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(forkErrno));
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

Child::~Child() {
    if (!end_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::reap(int flags) {
    int status = 0;
    rusage usage {};
    pid_t got;
    do got = ::wait4(pid_, &status, flags, &usage);
    while (got < 0 && errno == EINTR);
    // With WNOHANG, wait4 returns 0 for a child still running, and end_ stays empty.
    if (got != pid_) return;
    ChildEnd end;
    end.ended = true;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    end_ = end;
}

bool Child::running() {
    if (!end_) reap(WNOHANG);
    return !end_;
}

void Child::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

ChildEnd Child::wait(std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    while (running()) {
        // The cast drops fractions, so 0.9 ms left counts as 0 and the deadline has come.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid_, SIGKILL);
            reap(0);
            // Marks the deadline case even though reap() has just recorded an end.
            end_->ended = false;
            break;
        }
        // A pidfd turns readable when the child ends, so poll wakes at once; without one the loop
        // looks every 2 ms.
        if (pidfd_ >= 0) {
            pollfd p {pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return *end_;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace reliability
