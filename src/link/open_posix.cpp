#include "link/open_posix.h"

#include "link/line.h"
#include "link/ports.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tidelink {

namespace {

std::string busyAdvice() {
    return "Another program holds the port: close it (ModemManager and brltty are known to grab USB adapters).";
}

[[noreturn]] void refuse(const std::string& reason) { throw Fatal("Couldn't open port!\n" + reason + "\n"); }

// What to tell the user when the open itself failed: the system's reason and what to do.
std::string openAdvice(const std::string& path, int err) {
    std::string text = path + ": " + std::strerror(err);
    if (err == EACCES) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_gid != 0) {
            if (const group* g = ::getgrgid(st.st_gid); g != nullptr) {
                std::string name = g->gr_name;
                text += "\nThe port belongs to group '" + name + "': join it with 'sudo usermod -aG " + name +
                        " $USER', then log out and in again.";
            }
        }
    } else if (err == EBUSY) {
        text += "\n" + busyAdvice();
    } else if (err == ENOENT || err == ENXIO || err == ENODEV) {
        std::vector<SerialPort> ports = listSerialPorts();
        if (ports.empty())
            text += "\nNo serial ports were found on this machine: is the adapter plugged in?";
        else
            text += "\nSerial ports on this machine:\n" + describePorts(ports);
        while (!text.empty() && text.back() == '\n') text.pop_back();
    }
    return text;
}

// Raw and fully transparent: every byte passes unchanged both ways, 8N1, receiver on,
// modem lines and flow control ignored, and a read returns as soon as one byte is there
// (VMIN 1, VTIME 0: one byte at a time, no timer).
bool makeRaw(int fd) {
    termios t {};
    if (::tcgetattr(fd, &t) != 0) return false;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

std::string portPath(const std::string& name) {
    if (name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M' && name[3] != '0') {
        unsigned long n = 0;
        for (std::size_t i = 3; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 100000) return name;
            n = n * 10 + static_cast<unsigned long>(name[i] - '0');
        }
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

int openOmnigo(const std::string& name, unsigned rate) {
    const std::string path = portPath(name);
    // Non-blocking so that the open does not wait for a carrier. It stays so: the line's
    // reads and writes wait in poll when they must (line.cpp), where a long silence is
    // noticed.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        refuse(openAdvice(path, err));
    }
    auto fail = [fd](const std::string& reason) {
        ::close(fd);
        refuse(reason);
    };
    // A regular file named by mistake must never receive device commands.
    if (!::isatty(fd)) fail(path + ": not a serial port");
    // Advisory lock, as other serial programs take it: two programs on one line would
    // steal each other's bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        fail(path + ": " + (err == EWOULDBLOCK ? "in use by another program\n" + busyAdvice() : std::strerror(err)));
    }
    if (!makeRaw(fd)) fail(path + ": cannot set up the line: " + std::strerror(errno));
    if (rate == 0) fail("0 bit/s is not a line rate");
    if (!setLineRate(fd, rate)) {
        int err = errno;
        fail(path + ": the line cannot run at " + std::to_string(rate) + " bit/s" +
             (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string()));
    }
    requestLowLatency(fd);
    return fd;
}

}  // namespace tidelink
