/*
 * Runs the program under test as a child process on one end of a pseudo-terminal while the test
 * plays the device on the other. The terminal class sends and checks bytes on the line. The
 * process class starts the child, and a reader thread collects its stdout and stderr into strings
 * guarded by one mutex. Tidelink joins the two: it prepares the line, starts the program in a
 * scratch folder, and offers the start-up, command and shut-down exchanges. Problems surface as
 * gtest failures, and waits on the line or for the child's end are bounded by deadlines.
 */
#include "device_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "line_speed.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// A write to the stdin of a child that has already ended must fail the test,
// not kill the test binary.
const bool kSigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". A deadline already past
// therefore becomes a single check without waiting.
int msLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Adds flags to those already set; 0 leaves that group alone. Descriptor flags and status flags
// need separate fcntl commands.
void setFlags(int fd, int fdFlags, int statusFlags) {
    if (fdFlags != 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | fdFlags);
    if (statusFlags != 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | statusFlags);
}

// Setting the descriptor to -1 makes a second call harmless, so hangUp(), closeInput() and wait()
// can close early and the destructors can still close everything.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::string hexDump(std::string_view bytes) {
    std::ostringstream out;
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        std::string hex;
        std::string text;
        // Runs a full 16 columns even on a short last row and pads the missing ones with three
        // blanks, so the text column stays aligned. The bytes 41 02 ff give "41 02 ff ", 39
        // blanks, then " |A..|".
        for (std::size_t i = row; i < row + 16; ++i) {
            if (i < bytes.size()) {
                // Through unsigned char, because a plain char may be signed: 0xff would then be -1
                // and index before the digit table.
                const auto b = static_cast<unsigned char>(bytes[i]);
                hex += kHex[b >> 4];
                hex += kHex[b & 15];
                hex += ' ';
                text += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
            } else {
                hex += "   ";
            }
        }
        char offset[32];
        std::snprintf(offset, sizeof offset, "%06zx  ", row);
        out << offset << hex << " |" << text << "|\n";
    }
    if (bytes.empty()) out << "(nothing)\n";
    return out.str();
}

std::string describe(std::string_view bytes) { return std::to_string(bytes.size()) + " bytes:\n" + hexDump(bytes); }

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart also has to look at the folder's entries.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Low byte first: 0x1234 becomes the bytes 34 12. Bits above the lowest 16 are dropped.
std::string le16(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)}; }

std::string le32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

// ---------------------------------------------------------------------------
// ScratchDir

ScratchDir::ScratchDir() {
    // mkdtemp() replaces the X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / "tidelink-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the test binary.
    fs::remove_all(path_, ignored);
}

// Sorted because a directory iterator gives no fixed order, and tests compare the whole list.
// Hidden files are included, so a leftover temporary file shows up; subfolders are named but not
// entered.
std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// PseudoTerminal

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return;
    }
    // Neither end may leak into a child: the device's hang-up must be real.
    setFlags(master_, FD_CLOEXEC, O_NONBLOCK);
    slavePath_ = ptsname(master_);
    // The harness keeps its own slave end open. On Linux, reading a master with no open slave
    // fails with EIO, which would end read() before the program has opened the line or after it
    // has closed it.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ADD_FAILURE() << "open " << slavePath_ << ": " << std::strerror(errno);
    // Starts the line raw, so that nothing is echoed or translated before the program applies its
    // own settings.
    termios t = attributes();
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
}

PseudoTerminal::~PseudoTerminal() {
    closeFd(master_);
    closeFd(slave_);
}

// Puts the line into a state that would damage binary traffic, so a test passes only if the
// program sets up the line itself. For example, ISTRIP would turn 0xff into 0x7f, and ECHO would
// send the device's bytes back to it. It has to run before the program opens the line, as the
// Tidelink constructor does.
void PseudoTerminal::poison() {
    termios t = attributes();
    t.c_iflag |= IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | BRKINT;
    t.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC;
    t.c_lflag |= ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;
    // CSIZE is a field of several bits, so it must be cleared before CS7 is set; or-ing alone
    // would mix the two sizes.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | CREAD);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B38400);
    tcsetattr(master_, TCSANOW, &t);
}

termios PseudoTerminal::attributes() const {
    termios t {};
    tcgetattr(master_, &t);  // on Linux a master reports its slave's settings
    return t;
}

unsigned PseudoTerminal::outputSpeed() const { return terminalOutputSpeed(master_); }
unsigned PseudoTerminal::inputSpeed() const { return terminalInputSpeed(master_); }

// Returns up to n bytes, fewer if the deadline passes, the line fails or the watched program ends.
// It reads before it polls, so even a deadline of 0 collects what is already queued; drain()
// relies on this.
std::string PseudoTerminal::read(std::size_t n, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
        const auto got1 = ::read(master_, chunk, std::min(sizeof chunk, n - got.size()));
        if (got1 > 0) {
            got.append(chunk, static_cast<std::size_t>(got1));
            continue;
        }
        if (got1 == 0 || (got1 < 0 && errno != EAGAIN && errno != EINTR)) break;
        // The second entry watches for the program's end, so a test need not sit out the deadline
        // after an early exit. poll() skips an entry whose descriptor is negative, so this also
        // works without a pidfd.
        pollfd p[2] = {{master_, POLLIN, 0}, {watched_, POLLIN, 0}};
        if (poll(p, 2, msLeft(until)) <= 0) break;
        // The program has ended: what it wrote is all here already.
        if ((p[1].revents & POLLIN) && !(p[0].revents & POLLIN)) break;
    }
    return got;
}

// The result includes the stop byte. If its last byte is something else, or it is empty, the wait
// ended first. All the single-byte reads share one deadline.
std::string PseudoTerminal::readThrough(char stop, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string got;
    while (got.empty() || got.back() != stop) {
        const std::string one = read(1, std::chrono::milliseconds(msLeft(until)));
        if (one.empty()) break;
        got += one;
    }
    return got;
}

std::string PseudoTerminal::drain() { return read(SIZE_MAX, std::chrono::milliseconds(0)); }

::testing::AssertionResult PseudoTerminal::expect(std::string_view expected, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string got;
    while (got.size() < expected.size()) {
        // One byte at a time and never past the expected length, so on a match whatever follows
        // stays queued for the next call.
        const std::string more = read(1, std::chrono::milliseconds(msLeft(until)));
        if (more.empty()) break;
        got += more;
        if (got.back() != expected[got.size() - 1]) {
            // Show a little of what follows the first wrong byte.
            got += read(64, std::chrono::milliseconds(200));
            break;
        }
    }
    if (got == expected) return ::testing::AssertionSuccess();
    // If the bytes stopped early but matched so far, the offset reported is the number received:
    // "ab" against "abc" gives 2.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "on the line, expected " << describe(expected) << "but got "
                                         << describe(got) << "(first difference at offset " << at << ")";
}

::testing::AssertionResult PseudoTerminal::send(std::string_view bytes, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!bytes.empty()) {
        const auto put = ::write(master_, bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return ::testing::AssertionFailure() << "write to the line: " << std::strerror(errno);
        }
        // The master is non-blocking, so a full line gives EAGAIN; wait here until the program has
        // read enough to make room.
        pollfd p {master_, POLLOUT, 0};
        if (poll(&p, 1, msLeft(until)) <= 0) {
            return ::testing::AssertionFailure()
                   << "the program stopped reading the line; " << bytes.size() << " bytes unsent";
        }
    }
    return ::testing::AssertionSuccess();
}

void PseudoTerminal::hangUp() {
    // Closing the master hangs the line up for every holder of the slave; ours
    // goes too, so that nothing of the pty is left but the program's end.
    closeFd(master_);
    closeFd(slave_);
}

// ---------------------------------------------------------------------------
// Process

Process::Process(const Options& options) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Built before fork(), since allocating memory in the child is not async-signal-safe. The
    // pointers borrow from options.argv, which must stay unchanged until exec; execv() needs the
    // closing null.
    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    // Tells an exec that failed (the errno comes through) from one that
    // worked (the pipe closes on exec).
    int execCheck[2];
    if (pipe2(execCheck, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored signal stays ignored across exec, so the child would inherit this binary's
        // SIGPIPE setting. Restoring the default lets the program start as it would from a shell.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        if (options.fileSizeLimit) {
            // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing
            // the program, so a test can see how it handles the error.
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &ign, nullptr);
            const rlimit limit {*options.fileSizeLimit, *options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (cwd.empty() || chdir(cwd.c_str()) == 0) execv(argv[0], argv.data());
        // Saved at once, because the write below may change errno.
        const int error = errno;
        [[maybe_unused]] const auto put = ::write(execCheck[1], &error, sizeof error);
        // _exit() skips the exit handlers and stdio buffers copied from the test binary, which
        // would otherwise run or be flushed a second time.
        _exit(127);
    }
    // The parent must drop its write end first; otherwise the read below would never see end of
    // file after a successful exec and would block.
    close(execCheck[1]);
    int execError = 0;
    if (pid_ > 0 && ::read(execCheck[0], &execError, sizeof execError) > 0) {
        ADD_FAILURE() << "cannot run " << options.argv[0] << ": " << std::strerror(execError);
    }
    close(execCheck[0]);
    // The child's ends are closed here too. While the parent held out[1] or err[1], collect()
    // would never reach end of file and joining the reader would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // Started last, once out_ and err_ are set, since the thread reads them without the lock.
    // Draining both pipes all the time keeps the child from blocking on a full one.
    reader_ = std::thread([this] { collect(); });
}

Process::~Process() {
    // Signals only a child not yet reaped; once status_ is set, the pid may belong to another
    // process.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    closeFd(in_);
    // The reader must finish before its descriptors are closed, as a closed number could be reused
    // under it. It finishes once both pipes reach end of file.
    if (reader_.joinable()) reader_.join();
    closeFd(out_);
    closeFd(err_);
    closeFd(pidfd_);
}

void Process::collect() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        // A finished stream gets -1, which poll() skips. Left in, its hang-up would be reported on
        // every pass and the loop would spin.
        for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out_ : err_) : -1;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            char chunk[4096];
            const auto got = ::read(fds[i].fd, chunk, sizeof chunk);
            std::lock_guard lock(mutex_);
            if (got > 0) {
                (i == 0 ? outText_ : errText_).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                open[i] = false;
                (i == 0 ? outClosed_ : errClosed_) = true;
            }
            changed_.notify_all();
        }
    }
}

void Process::input(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
        const auto put = ::write(in_, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ADD_FAILURE() << "the program no longer reads its console input";
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

void Process::closeInput() { closeFd(in_); }

// Also reaps the child when it has ended and keeps the status, as waitpid() gives it only once. A
// death by signal is stored as 128 plus its number, so SIGKILL (9) gives 137.
bool Process::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Returns the exit status, or -1 if there is no child or it had to be killed at the deadline.
// After such a kill, a later call returns the stored status instead. The console input is closed
// only after the child has ended, so a program that waits for end of input needs closeInput()
// first.
int Process::wait(std::chrono::milliseconds deadline) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    const auto until = Clock::now() + deadline;
    bool ended = false;
    if (pidfd_ >= 0) {
        pollfd p {pidfd_, POLLIN, 0};
        ended = poll(&p, 1, msLeft(until)) > 0;
    } else {
        // No pidfd: check now and then until the deadline.
        while (!(ended = !running()) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!ended) {
        ADD_FAILURE() << "process " << pid_ << " did not end within " << deadline.count()
                      << " ms; killed it.\nstdout so far: " << describe(out()) << "stderr so far: " << describe(err());
        kill(pid_, SIGKILL);
    }
    // The polling loop above may already have reaped the child through running(); a second
    // waitpid() would then fail.
    if (!status_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    closeFd(in_);
    if (reader_.joinable()) reader_.join();
    return ended ? *status_ : -1;
}

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The end of stdout also wakes the wait, so a program that exits early does not use up the
    // deadline. That is why the text is looked for again afterwards.
    return changed_.wait_for(lock, deadline, [&] { return outText_.find(text) != std::string::npos || outClosed_; }) &&
           outText_.find(text) != std::string::npos;
}

std::optional<std::string> Process::firstLine(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return outText_.find('\n') != std::string::npos || outClosed_; });
    const auto end = outText_.find('\n');
    // Only a complete line counts: text without a line end gives nullopt, even when stdout has
    // closed.
    if (end == std::string::npos) return std::nullopt;
    return outText_.substr(0, end);
}

std::string Process::out() {
    std::lock_guard lock(mutex_);
    return outText_;
}

std::string Process::err() {
    std::lock_guard lock(mutex_);
    return errText_;
}

// ---------------------------------------------------------------------------
// tidelink

std::string expectedOpening(std::string_view port, std::string_view rate) {
    return "Opening "s + std::string(port) + " at " + std::string(rate) + " bps...\n\n";
}

::testing::AssertionResult splitBanner(const std::string& out, std::string_view port, std::string_view rate,
                                       std::string* rest) {
    auto fail = [&](const char* what) {
        return ::testing::AssertionFailure() << what << " in the banner; stdout was " << describe(out.substr(0, 400));
    };
    // A view into the caller's string that shrinks from the front as each piece of the banner
    // matches; what remains at the end is the output after the banner.
    std::string_view text = out;
    auto take = [&](std::string_view literal) {
        if (text.substr(0, literal.size()) != literal) return false;
        text.remove_prefix(literal.size());
        return true;
    };
    // A credit line: eight blanks, then some text of the program's choosing.
    auto takeCredit = [&] {
        const auto end = text.find('\n');
        // The line end must lie beyond index 8, so eight blanks with nothing after them are
        // refused, as is a ninth blank.
        if (end == std::string_view::npos || end <= 8) return false;
        if (text.substr(0, 8) != "        " || text[8] == ' ') return false;
        text.remove_prefix(end + 1);
        return true;
    };
    if (!take("tidelink : Omnigo/Unix File Transfer Program\n")) return fail("title line wrong");
    if (!takeCredit()) return fail("first credit line wrong");
    if (!takeCredit()) return fail("second credit line wrong");
    if (!take("\nEnter '?' for help.\n\n")) return fail("help hint wrong");
    if (!take(expectedOpening(port, rate))) return fail("opening line wrong");
    *rest = std::string(text);
    return ::testing::AssertionSuccess();
}

Tidelink::Tidelink() : Tidelink(Options {}) {}

// port_ may take its value from line, so line must be declared before it, as members are
// initialised in declaration order. The line is poisoned before the process starts, so the program
// meets the bad settings when it opens the port.
Tidelink::Tidelink(Options options) : port_(options.port.value_or(line.slavePath())), rate_(options.shownRate) {
    if (options.poison) line.poison();
    Process::Options run;
    run.argv = {TIDELINK_BIN, port_};
    run.argv.insert(run.argv.end(), options.args.begin(), options.args.end());
    run.cwd = dir.path();
    run.fileSizeLimit = options.fileSizeLimit;
    process_ = std::make_unique<Process>(run);
    line.watch(process_->pidfd());
}

::testing::AssertionResult Tidelink::exchange(std::string_view command, std::string_view reply) {
    if (auto sent = line.expect(command); !sent) return sent;
    // The reply goes out only after the whole command has matched, with the closing ';' added
    // here, so callers pass it without one.
    return line.send(std::string(reply) + ";");
}

::testing::AssertionResult Tidelink::startUp(std::string_view prompt) {
    if (auto ebon = exchange(kEbon, "EBON ok"); !ebon) return ebon << " (EBON at start-up)";
    return exchange(kStartDir, prompt) << " (start directory)";
}

::testing::AssertionResult Tidelink::shutDown() {
    if (auto ex = line.expect(kDisconnect); !ex) return ex << " (disconnect)";
    line.send("bye");
    // wait() fails the test itself on a timeout and returns -1, which is then reported here as a
    // bad exit status as well.
    const int status = process_->wait();
    if (status != 0) {
        return ::testing::AssertionFailure() << "exit status " << status << ", stderr " << describe(process_->err());
    }
    // Checked after the program has ended, so nothing more can arrive and a drain without waiting
    // sees every stray byte.
    if (const std::string more = line.drain(); !more.empty()) {
        return ::testing::AssertionFailure() << "after the disconnect command the line got " << describe(more);
    }
    return ::testing::AssertionSuccess();
}

// Returns stdout without the banner, so tests compare only what follows it. If the banner is
// wrong, the test fails and the whole output is returned.
std::string Tidelink::console() {
    std::string rest;
    const std::string out = process_->out();
    if (auto ok = splitBanner(out, port_, rate_, &rest); !ok) {
        ADD_FAILURE() << ok.message();
        return out;
    }
    return rest;
}

}  // namespace e2e
