#include "port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <sys/ioctl.h>
#if __has_include(<IOKit/serial/ioss.h>)
#include <IOKit/serial/ioss.h>
#else
#define IOSSIOSPEED _IOW('T', 2, speed_t)  // the request as <IOKit/serial/ioss.h> defines it
#endif
#endif

namespace tidelink::sim {
namespace {

struct RateCode {
    unsigned rate;
    speed_t code;
};

// macOS has no codes past 230400: the line is set up at that and then given its rate
// through IOSSIOSPEED.
#if defined(B460800) && defined(B921600)
constexpr speed_t kB460800 = B460800;
constexpr speed_t kB921600 = B921600;
#else
constexpr speed_t kB460800 = B230400;
constexpr speed_t kB921600 = B230400;
#endif

constexpr RateCode kRates[] = {
    {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},    {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, kB460800}, {921600, kB921600},
};

// Gives the line its rate where termios has no code for it.
bool setOtherSpeed([[maybe_unused]] int fd, [[maybe_unused]] unsigned bitRate) {
#if defined(IOSSIOSPEED)
    speed_t speed = bitRate;
    return ioctl(fd, IOSSIOSPEED, &speed) == 0;
#else
    return false;
#endif
}

// Raw 8N1: every byte passes unchanged, no echo, no signals, no flow control;
// one byte at a time with no timer (VMIN=1, VTIME=0).
void makeRaw(termios& t) {
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

bool setRaw(int fd) {
    termios t {};
    if (tcgetattr(fd, &t) != 0) return false;
    makeRaw(t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

int openPty(std::string& slavePath, std::string& error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) close(master);
        return -1;
    }
    const char* name = ptsname(master);
    if (name == nullptr) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        close(master);
        return -1;
    }
    slavePath = name;
    setRaw(master);
    // The slave's settings govern what the host sees; set them once now. The
    // kernel keeps them while the master is open.
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        setRaw(slave);
        close(slave);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

void resetPty(const std::string& slavePath) {
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return;
    setRaw(slave);
    tcflush(slave, TCIFLUSH);  // the slave's input queue is what the device wrote
    close(slave);
}

void dropInput(int fd) { tcflush(fd, TCIFLUSH); }

bool waitForHost(int master, int stopFd) {
    for (;;) {
        pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) return true;
        // While no one has the slave open the master reports POLLHUP at once,
        // so there is nothing to wait on but time: look again every 20 ms.
        pollfd s {stopFd, POLLIN, 0};
        if (poll(&s, stopFd >= 0 ? 1 : 0, 20) > 0) return false;
    }
}

bool supportedRate(unsigned bitRate) {
    for (const RateCode& r : kRates) {
        if (r.rate == bitRate) return true;
    }
    return false;
}

int openSerial(const std::string& path, unsigned bitRate, std::string& error) {
    speed_t code = B0;
    for (const RateCode& r : kRates) {
        if (r.rate == bitRate) code = r.code;
    }
    if (code == B0) {
        error = "unsupported bit rate " + std::to_string(bitRate);
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    termios t {};
    if (tcgetattr(fd, &t) != 0) {
        error = path + ": not a terminal: " + std::strerror(errno);
        close(fd);
        return -1;
    }
    makeRaw(t);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    if (tcsetattr(fd, TCSANOW, &t) != 0 || (code == B230400 && bitRate != 230400 && !setOtherSpeed(fd, bitRate))) {
        error = path + ": cannot set the line: " + std::strerror(errno);
        close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void leaveOnLine(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return;  // a queue that stays full takes no more
        } else {
            return;
        }
    }
}

void drainTty(int fd) { tcdrain(fd); }

}  // namespace tidelink::sim
