#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <stdexcept>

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

}  // namespace

Process::Process(const Options& options) : options_(options) {
    if (options.argv.empty()) throw std::runtime_error("no program to run");
    const std::string program = programPath(options.argv[0]);
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char** const childEnvironment = environment.empty() ? environ : envp.data();
    const std::string terminal = options.terminal;
    if (!terminal.empty() && !(options.stdinPath.empty() && options.stdoutPath.empty()))
        throw std::runtime_error("a terminal is stdin and stdout: no stdinPath or stdoutPath beside it");
    const std::string cwd = options.cwd.string();
    const bool limit = options.fileSizeLimit.has_value();
    const bool ignoreFileSizeSignal = limit && options.ignoreFileSizeSignal;
    const rlimit fsize {limit ? *options.fileSizeLimit : 0, limit ? *options.fileSizeLimit : 0};
    const int closedStream = options.closedStream;

    // The child's ends of its streams; the parent's ends of the pipes go to in_, out_, err_.
    int child[3] = {-1, -1, -1};
    int report[2] = {-1, -1};
    auto cleanUp = [&] {
        for (int& fd : child) closeFd(fd);
        closeFd(report[0]);
        closeFd(report[1]);
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
        closeFd(wake_[0]);
        closeFd(wake_[1]);
    };
    auto fail = [&](const std::string& what) {
        const int error = errno;
        cleanUp();
        throw std::runtime_error(what + ": " + std::strerror(error));
    };
    auto pipeFor = [&](int stream, int& parentEnd) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
        child[stream] = stream == 0 ? ends[0] : ends[1];
        parentEnd = stream == 0 ? ends[1] : ends[0];
    };
    auto fileFor = [&](int stream, const std::string& path) {
        const int flags = stream == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        // A terminal named here must not become the controlling terminal of the tests.
        child[stream] = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0644);
        if (child[stream] < 0) fail("cannot open " + path);
    };
    if (!terminal.empty()) {
        // Opened by the child itself, after it has become a session leader.
    } else if (options.stdinPath.empty()) {
        ignoreSigpipe();
        pipeFor(0, in_);
        // Writes that the child does not take wait with a deadline.
        ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    } else {
        fileFor(0, options.stdinPath);
    }
    if (!terminal.empty()) {
    } else if (options.stdoutPath.empty()) {
        pipeFor(1, out_);
    } else {
        fileFor(1, options.stdoutPath);
    }
    if (options.stderrPath.empty()) {
        pipeFor(2, err_);
    } else if (options.stderrPath == options.stdoutPath && terminal.empty()) {
        child[2] = ::fcntl(child[1], F_DUPFD_CLOEXEC, 0);
        if (child[2] < 0) fail("dup");
    } else {
        fileFor(2, options.stderrPath);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    if ((out_ >= 0 || err_ >= 0) && ::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to the exec. A parent that dies, even
        // by SIGKILL, takes its children along: an emulator waiting for its next host
        // would otherwise wait for ever.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(125);
        ::setsid();
        StartFailure why {3, 0};
        if (!terminal.empty()) {
            // The first terminal a session leader opens becomes its controlling one.
            const int tty = ::open(terminal.c_str(), O_RDWR | O_CLOEXEC);
            if (tty < 0) {
                why.error = errno;
                [[maybe_unused]] const auto put = ::write(report[1], &why, sizeof why);
                ::_exit(127);
            }
            ::dup2(tty, 0);
            ::dup2(tty, 1);
        } else {
            ::dup2(child[0], 0);
            ::dup2(child[1], 1);
        }
        ::dup2(child[2], 2);
        if (closedStream >= 0) ::close(closedStream);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
        }
        action.sa_handler = SIG_IGN;
        if (ignoreFileSizeSignal) ::sigaction(SIGXFSZ, &action, nullptr);
        for (const int sig : options.ignoredSignals) ::sigaction(sig, &action, nullptr);
        // A child that a test ends with SIGQUIT or that crashes leaves no core file.
        const rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (limit) ::setrlimit(RLIMIT_FSIZE, &fsize);
        why.step = 1;
        if (cwd.empty() || ::chdir(cwd.c_str()) == 0) {
            why.step = 2;
            ::execve(program.c_str(), argv.data(), childEnvironment);
        }
        why.error = errno;
        [[maybe_unused]] const auto put = ::write(report[1], &why, sizeof why);
        ::_exit(127);
    }
    if (pid_ < 0) fail("fork");
    for (int& fd : child) closeFd(fd);
    closeFd(report[1]);
    // The report pipe closes on a successful exec, or brings the reason it failed.
    StartFailure why {};
    ssize_t got;
    do got = ::read(report[0], &why, sizeof why);
    while (got < 0 && errno == EINTR);
    closeFd(report[0]);
    if (got == static_cast<ssize_t>(sizeof why)) {
        reap(0);
        cleanUp();
        const std::string step = why.step == 1   ? "cannot enter " + cwd + " to run "
                                 : why.step == 3 ? "cannot open the terminal " + terminal + " to run "
                                                 : "cannot run ";
        throw std::runtime_error(step + program + ": " + std::strerror(why.error));
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (out_ >= 0 || err_ >= 0) {
        reader_ = std::thread([this] { collect(); });
    } else {
        outClosed_ = errClosed_ = true;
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
