#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testkit/files.h"

namespace testkit {

namespace {

// After the child has ended its pipes close at once, unless it left a process of its
// own holding them; this long the reader waits for that one too.
constexpr std::chrono::seconds kDrainWithin {2};

int msLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A name without "/" is looked up in PATH here, before the fork: execvp may allocate,
// which a child of a process with threads must not.
std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    }
    return name;
}

// A write to the stdin of a child that has ended must fail, not kill the caller.
void ignoreSigpipe() {
    static const bool ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

// The child's environment: the parent's, with each "NAME=value" of `set` in place of
// the parent's NAME. Empty when nothing is set, for the parent's own.
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
    if (set.empty()) return {};
    std::vector<std::string> out;
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name = nameOf(*entry);
        const bool replaced =
            std::any_of(set.begin(), set.end(), [&](const std::string& mine) { return nameOf(mine) == name; });
        if (!replaced) out.emplace_back(*entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

// What a child wrote to a stream that went to a path: the file, or nothing for a
// terminal or a device, whose reader is the test's.
std::string readBack(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? readFile(path) : "";
}

// Why the child did not get to exec: which step, and its errno.
struct StartFailure {
    int step;  // 1: chdir, 2: exec, 3: opening its terminal
    int error;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Everything the child needs from the fork to the exec, made before the fork: a child
// of a process with threads must not allocate.
struct Launch {
    explicit Launch(const Process::Options& run)
        : options(run),
          program(programPath(run.argv.at(0))),
          environment(environmentWith(run.environment)),
          cwd(run.cwd.string()),
          limit(run.fileSizeLimit.has_value()),
          fileSize {limit ? *run.fileSizeLimit : 0, limit ? *run.fileSizeLimit : 0},
          memoryLimited(run.memoryLimit.has_value()),
          memory {memoryLimited ? *run.memoryLimit : 0, memoryLimited ? *run.memoryLimit : 0} {
        for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    char** childEnvironment() const { return environment.empty() ? environ : const_cast<char**>(envp.data()); }

    const Process::Options& options;
    const std::string program;
    const std::vector<std::string> environment;
    const std::string cwd;
    const bool limit;
    const rlimit fileSize;
    const bool memoryLimited;
    const rlimit memory;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// ---- In the child: only async-signal-safe calls ---------------------------------

[[noreturn]] void reportStartFailure(int report, StartFailure why) {
    [[maybe_unused]] const auto put = ::write(report, &why, sizeof why);
    ::_exit(127);
}

// Its streams: the ends made for it, or the terminal. The first terminal a session
// leader opens becomes its controlling one.
void takeStreams(const Launch& launch, const int (&child)[3], int report) {
    const std::string& terminal = launch.options.terminal;
    if (!terminal.empty()) {
        const int tty = ::open(terminal.c_str(), O_RDWR | O_CLOEXEC);
        if (tty < 0) reportStartFailure(report, {3, errno});
        ::dup2(tty, 0);
        ::dup2(tty, 1);
    } else {
        ::dup2(child[0], 0);
        ::dup2(child[1], 1);
    }
    ::dup2(child[2], 2);
    if (launch.options.closedStream >= 0) ::close(launch.options.closedStream);
}

// Every signal at its default and unblocked, but those it is to find ignored.
void resetSignals(const Launch& launch) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    if (launch.limit && launch.options.ignoreFileSizeSignal) ::sigaction(SIGXFSZ, &action, nullptr);
    for (const int sig : launch.options.ignoredSignals) ::sigaction(sig, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A child that a test ends with SIGQUIT or that crashes leaves no core file; the file
// size limit when there is one.
void setLimits(const Launch& launch) {
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (launch.limit) ::setrlimit(RLIMIT_FSIZE, &launch.fileSize);
    if (launch.memoryLimited) ::setrlimit(RLIMIT_AS, &launch.memory);
}

// A parent that dies, even by SIGKILL, takes its children along: an emulator waiting
// for its next host would otherwise wait for ever.
[[noreturn]] void runChild(const Launch& launch, const int (&child)[3], int report, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(125);
    ::setsid();
    takeStreams(launch, child, report);
    resetSignals(launch);
    setLimits(launch);
    StartFailure why {1, 0};
    if (launch.cwd.empty() || ::chdir(launch.cwd.c_str()) == 0) {
        why.step = 2;
        ::execve(launch.program.c_str(), launch.argv.data(), launch.childEnvironment());
    }
    why.error = errno;
    reportStartFailure(report, why);
}

// ---- In the parent ----------------------------------------------------------------

// A pipe for one of the child's streams: the child's end in child[stream], the
// other in parentEnd.
void pipeFor(int stream, int (&child)[3], int& parentEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
    child[stream] = stream == 0 ? ends[0] : ends[1];
    parentEnd = stream == 0 ? ends[1] : ends[0];
}

void fileFor(int stream, int (&child)[3], const std::string& path) {
    const int flags = stream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    // A terminal named here must not become the controlling terminal of the tests.
    child[stream] = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0644);
    if (child[stream] < 0) fail("cannot open " + path);
}

// The report pipe closes on a successful exec, or brings the reason it failed.
std::optional<StartFailure> startReport(int report) {
    StartFailure why {};
    ssize_t got;
    do got = ::read(report, &why, sizeof why);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof why)) return std::nullopt;
    return why;
}

std::string startFailureText(const Launch& launch, const StartFailure& why) {
    const std::string step = why.step == 1   ? "cannot enter " + launch.cwd + " to run "
                             : why.step == 3 ? "cannot open the terminal " + launch.options.terminal + " to run "
                                             : "cannot run ";
    return step + launch.program + ": " + std::strerror(why.error);
}

}  // namespace

Process::Process(const Options& options) : options_(options) {
    if (options.argv.empty()) throw std::runtime_error("no program to run");
    if (!options.terminal.empty() && !(options.stdinPath.empty() && options.stdoutPath.empty()))
        throw std::runtime_error("a terminal is stdin and stdout: no stdinPath or stdoutPath beside it");
    const Launch launch(options_);
    int child[3] = {-1, -1, -1};  // the child's ends of its streams
    int report[2] = {-1, -1};
    try {
        openStreams(child);
        if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
        if ((out_ >= 0 || err_ >= 0) && ::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) runChild(launch, child, report[1], parent);
        if (pid_ < 0) fail("fork");
        for (int& fd : child) closeFd(fd);
        closeFd(report[1]);
        const std::optional<StartFailure> why = startReport(report[0]);
        closeFd(report[0]);
        if (why) {
            reap(0);
            throw std::runtime_error(startFailureText(launch, *why));
        }
    } catch (...) {
        for (int& fd : child) closeFd(fd);
        for (int& fd : report) closeFd(fd);
        for (int* fd : {&in_, &out_, &err_, &wake_[0], &wake_[1]}) closeFd(*fd);
        throw;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (out_ >= 0 || err_ >= 0) {
        reader_ = std::thread([this] { collect(); });
    } else {
        outClosed_ = errClosed_ = true;
    }
}

// The parent's ends of the pipes go to in_, out_ and err_. With a terminal the child
// opens it itself, once it has become a session leader.
void Process::openStreams(int (&child)[3]) {
    const Options& o = options_;
    if (o.terminal.empty()) {
        if (o.stdinPath.empty()) {
            ignoreSigpipe();
            pipeFor(0, child, in_);
            // Writes that the child does not take wait with a deadline.
            ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
        } else {
            fileFor(0, child, o.stdinPath);
        }
        if (o.stdoutPath.empty()) {
            pipeFor(1, child, out_);
        } else {
            fileFor(1, child, o.stdoutPath);
        }
    }
    if (o.stderrPath.empty()) {
        pipeFor(2, child, err_);
    } else if (o.stderrPath == o.stdoutPath && o.terminal.empty()) {
        child[2] = ::fcntl(child[1], F_DUPFD_CLOEXEC, 0);
        if (child[2] < 0) fail("dup");
    } else {
        fileFor(2, child, o.stderrPath);
    }
}

Process::~Process() {
    stop();
    closeFd(pidfd_);
}

void Process::collect() {
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&outText_, &errText_};
    bool* closed[2] = {&outClosed_, &errClosed_};
    bool open[2] = {out_ >= 0, err_ >= 0};
    while (open[0] || open[1]) {
        pollfd p[3] = {{open[0] ? out_ : -1, POLLIN, 0}, {open[1] ? err_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || p[i].revents == 0) continue;
            char chunk[4096];
            const auto got = ::read(*fds[i], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                open[i] = false;
                *closed[i] = true;
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    outClosed_ = errClosed_ = true;
    changed_.notify_all();
}

void Process::finishReading(Clock::time_point until) {
    if (!reader_.joinable()) return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return outClosed_ && errClosed_; });
    }
    const char stop = 0;
    [[maybe_unused]] const auto put = ::write(wake_[1], &stop, 1);
    reader_.join();
    closeFd(out_);
    closeFd(err_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

void Process::reap(int flags) {
    int status = 0;
    rusage usage {};
    pid_t got;
    do got = ::wait4(pid_, &status, flags, &usage);
    while (got < 0 && errno == EINTR);
    if (got != pid_) return;
    Exit end;
    end.ended = true;
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    exit_ = end;
}

bool Process::write(std::string_view text, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!text.empty()) {
        if (in_ < 0) return false;
        const auto put = ::write(in_, text.data(), text.size());
        if (put > 0) {
            text.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put == 0 || errno != EAGAIN) return false;
        pollfd p {in_, POLLOUT, 0};
        if (::poll(&p, 1, msLeft(until)) <= 0) return false;
    }
    return true;
}

void Process::closeInput() { closeFd(in_); }

bool Process::inputTaken(std::chrono::milliseconds deadline) const {
    // FIONREAD on a pipe's write end counts what its reader has yet to take.
    for (const auto until = Clock::now() + deadline;; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        int left = 0;
        if (in_ < 0 || ::ioctl(in_, FIONREAD, &left) != 0) return false;
        if (left == 0) return true;
        if (Clock::now() >= until) return false;
    }
}

bool Process::running() {
    if (pid_ > 0 && !exit_) reap(WNOHANG);
    return pid_ > 0 && !exit_;
}

void Process::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

void PrintTo(const Exit& exit, std::ostream* os) {
    if (exit.ended) {
        *os << "exit status " << exit.status;
    } else {
        *os << "killed at its deadline (status " << exit.status << ")";
    }
}

Exit Process::wait(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (running()) {
        const int left = msLeft(until);
        if (left == 0) {
            ::kill(pid_, SIGKILL);
            reap(0);
            exit_->ended = false;
            break;
        }
        if (pidfd_ >= 0) {
            pollfd p {pidfd_, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    closeInput();
    finishReading(Clock::now() + kDrainWithin);
    return exit_.value_or(Exit {});
}

void Process::stop() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(0);
        if (exit_) exit_->ended = false;
    }
    closeInput();
    finishReading(Clock::now() + kDrainWithin);
}

std::string Process::out() const {
    if (!options_.stdoutPath.empty()) return readBack(options_.stdoutPath);
    std::lock_guard lock(mutex_);
    return outText_;
}

std::string Process::err() const {
    if (!options_.stderrPath.empty()) return readBack(options_.stderrPath);
    std::lock_guard lock(mutex_);
    return errText_;
}

bool Process::waitUntil(int stream, const std::function<bool(std::string_view)>& done,
                        std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    const std::string& path = stream == 1 ? options_.stdoutPath : options_.stderrPath;
    if (!path.empty()) {
        // A file gives no word when it grows: look now and then.
        auto text = [&] { return stream == 1 ? out() : err(); };
        while (!done(text()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done(text());
    }
    const std::string& kept = stream == 1 ? outText_ : errText_;
    const bool& closed = stream == 1 ? outClosed_ : errClosed_;
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return done(kept) || closed; });
    return done(kept);
}

bool Process::waitUntilOutput(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds deadline) {
    return waitUntil(1, done, deadline);
}

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
    return waitUntil(
        1, [text](std::string_view out) { return out.find(text) != std::string_view::npos; }, deadline);
}

bool Process::waitForError(std::string_view text, std::chrono::milliseconds deadline) {
    return waitUntil(
        2, [text](std::string_view err) { return err.find(text) != std::string_view::npos; }, deadline);
}

std::optional<std::string> Process::firstLine(std::chrono::milliseconds deadline) {
    if (!waitForOutput("\n", deadline)) return std::nullopt;
    const std::string text = out();
    return text.substr(0, text.find('\n'));
}

}  // namespace testkit
