// omnigo-sim: an emulated Omnigo handheld for tidelink to talk to.
// See README.md beside this file, or --help.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo.h"
#include "device.h"
#include "options.h"
#include "port.h"
#include "replace_file.h"

namespace {

using namespace tidelink::sim;

int stopWrite = -1;
volatile sig_atomic_t stopPending = 0;
volatile sig_atomic_t restartPending = 0;

// Each flag is set before the pipe wakes the device, so a wait that ends sees it.
void onStopSignal(int) {
    stopPending = 1;
    const char byte = 's';
    [[maybe_unused]] ssize_t n = write(stopWrite, &byte, 1);
}

// SIGUSR1: what the handheld's user does when it is stuck, quit and restart its
// transfer program.
void onRestartSignal(int) {
    restartPending = 1;
    const char byte = 'r';
    [[maybe_unused]] ssize_t n = write(stopWrite, &byte, 1);
}

// The signal handler's way into every wait: the read end of this pipe
// becomes readable and the line wakes up.
int installStopSignals() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    for (int fd : fds) {  // as pipe2(O_CLOEXEC | O_NONBLOCK), which macOS lacks
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    stopWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = onRestartSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A write past a file-size limit then fails (EFBIG) and the upload says so,
    // instead of the device being killed.
    signal(SIGXFSZ, SIG_IGN);
    return fds[0];
}

// A restart asked for and no stop: the wake-up bytes are taken out of the pipe,
// so the next waits wait again.
bool takeRestart(int stopFd) {
    if (restartPending == 0 || stopPending != 0) return false;
    restartPending = 0;
    char bytes[64];
    while (read(stopFd, bytes, sizeof bytes) > 0) {
    }
    return stopPending == 0;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "omnigo-sim: %s\n", message.c_str());
    std::exit(1);
}

std::string prepareRoot(const Options& options) {
    std::string root = options.root;
    if (root.empty()) {
        char temp[] = "/tmp/omnigo-sim.XXXXXX";
        if (mkdtemp(temp) == nullptr) fail(std::string("cannot make a demo root: ") + std::strerror(errno));
        root = temp;
        std::fprintf(stderr, "omnigo-sim: serving %s\n", root.c_str());
    } else if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create root '" + root + "': " + std::strerror(errno));
    }
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr) fail("root '" + root + "': " + std::strerror(errno));
    root = real;
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("root '" + root + "' is not a folder");

    std::string error;
    if (options.demo && !populateDemo(root, error)) fail("cannot write the demo tree: " + error);
    bool anyDrive = false;
    for (char d = 'A'; d <= 'Z'; ++d) {
        DevicePath drive;
        drive.drive = d;
        anyDrive = anyDrive || locate(root, drive).status == PathStatus::kOk;
    }
    if (!anyDrive && mkdir((root + "/B").c_str(), 0755) != 0) {
        fail("cannot create drive folder B in '" + root + "': " + std::strerror(errno));
    }
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string usageError = parseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!usageError.empty()) {
        std::fprintf(stderr, "omnigo-sim: %s (see --help)\n", usageError.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("omnigo-sim " OMNIGO_SIM_VERSION);
        return 0;
    }

    const int stopFd = installStopSignals();
    if (stopFd < 0) fail(std::string("cannot set up signals: ") + std::strerror(errno));
    options.device.root = prepareRoot(options);
    const bool ptyMode = options.port.empty();
    options.device.endAtDisconnect = options.once && !ptyMode;  // a serial line shows no hangup

    std::string error;
    std::string linePath = options.port;
    const int fd = ptyMode ? openPty(linePath, error) : openSerial(options.port, options.bitRate, error);
    if (fd < 0) fail(error);
    const std::string stale = options.device.faults.stale;
    if (ptyMode) {
        options.device.onHangup = [&linePath, fd, &stale] {
            resetPty(linePath);
            leaveOnLine(fd, stale);
        };
        // After --once's session there is no next host to wait for.
        if (!options.once) options.device.nextHost = [fd, stopFd] { return waitForHost(fd, stopFd) ? fd : -1; };
    }
    leaveOnLine(fd, stale);
    Device device(options.device);

    std::printf("%s\n", linePath.c_str());
    std::fflush(stdout);
    if (!options.pathFile.empty() && !replaceFile(options.pathFile, linePath + "\n")) {
        fail("cannot write '" + options.pathFile + "': " + std::strerror(errno));
    }

    // Setting the slave raw opened and closed it, so even the first host is
    // waited for like every later one.
    for (;;) {
        const bool hosted = !ptyMode || waitForHost(fd, stopFd);
        const Device::End end = hosted ? device.serve(fd, stopFd) : Device::End::kStopped;
        if (end == Device::End::kStopped) {
            if (!takeRestart(stopFd)) break;
            // The restarted program reads only what the host sends from now on.
            dropInput(fd);
            device.restart();
            continue;
        }
        if (!ptyMode) {
            if (end == Device::End::kDisconnected)
                drainTty(fd);
            else
                std::fprintf(stderr, "omnigo-sim: %s hung up\n", linePath.c_str());
            break;
        }
        if (options.once) break;
    }

    device.writeStats();
    if (!options.pathFile.empty()) unlink(options.pathFile.c_str());
    close(fd);
    return 0;
}
