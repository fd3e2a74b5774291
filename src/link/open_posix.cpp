#include "link/open_posix.h"

#include "link/fatal.h"
#include "link/line.h"
#include "link/line_driver.h"
#include "link/port_gone.h"
#include "link/port_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tidelink {

namespace {

const char* const kListHint = "Name the Omnigo's port: 'tidelink --list' shows the serial ports.";

[[noreturn]] void refuse(const std::string& reason) { throw Fatal("Couldn't open port!\n" + reason + "\n"); }

// Who holds a busy port, where the system shows it, and what to do.
std::string busyAdvice(const std::string& path, const std::string& systemRoot) {
    std::string text;
    struct stat st {};
    std::vector<std::string> holders;
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) holders = portHolders(st.st_rdev, systemRoot);
    if (holders.empty()) {
        text = "'fuser -v " + path + "' shows which program holds it.";
    } else {
        text = std::string(holders.size() == 1 ? "The process holding it: " : "The processes holding it: ");
        for (std::size_t i = 0; i < holders.size(); ++i) text += (i == 0 ? "" : ", ") + holders[i];
        text += ".";
    }
    return text + "\nClose it and try again (ModemManager and brltty are known to grab USB adapters).";
}

// On current Ubuntu and others, brltty takes CH340 and CP210x adapters for a braille
// display as soon as they appear, and their device node goes away again.
const char* const kBrlttyAdvice =
    "A USB adapter whose port vanishes right after it is plugged in has most often been taken by brltty:\n"
    "the kernel log ('sudo dmesg') then shows \"usbfs: interface 0 claimed by ch341 while 'brltty' sets config\".\n"
    "The usual remedy: 'sudo apt remove brltty' (or mask its udev rules), then plug the adapter in again.";

// The names a USB-serial adapter's port goes by, which vanish with the adapter.
bool isUsbSerialName(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') + 1);
    return path.rfind("/dev/serial/", 0) == 0 || base.rfind("ttyUSB", 0) == 0 || base.rfind("ttyACM", 0) == 0;
}

// The user's groups, the effective one included.
bool inGroup(gid_t group) {
    if (::getegid() == group) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// What to tell the user when the open itself failed: the system's reason and what to do.
std::string openAdvice(const std::string& path, int err, const std::string& systemRoot) {
    std::string text = path + ": " + std::strerror(err);
    if (err == EACCES) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_gid != 0) {
            if (const group* g = ::getgrgid(st.st_gid); g != nullptr) {
                text += '\n';  // not "\n" + ...: g++ 12 -O3 takes that for an overlapping copy
                text += permissionAdvice(path, st.st_mode, g->gr_name, inGroup(st.st_gid));
            }
        }
    } else if (err == EBUSY) {
        text += '\n';  // not "\n" + ...: g++ 12 -O3 takes that for an overlapping copy
        text += busyAdvice(path, systemRoot);
    } else if (err == ENOENT || err == ENXIO || err == ENODEV) {
        std::vector<SerialPort> ports = listSerialPorts(systemRoot);
        if (ports.empty())
            text += "\nNo serial ports were found on this machine: is the adapter plugged in?";
        else
            text += "\nSerial ports on this machine:\n" + describePorts(ports);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (err == ENOENT && (isUsbSerialName(path) || brlttyInstalled(systemRoot)))
            text += std::string("\n") + kBrlttyAdvice;
    }
    return text;
}

// "crw-rw----".
std::string modeText(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : "-";
    const char letters[] = "rwx";
    for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) != 0 ? letters[(8 - bit) % 3] : '-';
    return text;
}

bool isConsole(const std::string& path, const std::string& systemRoot) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const std::vector<dev_t> consoles = consoleDevices(systemRoot);
    return std::find(consoles.begin(), consoles.end(), st.st_rdev) != consoles.end();
}

// Why `fd` must not become the line because it is the user's own terminal, or "".
// Setting that one raw would take the terminal away: no Ctrl-C, no echo, and the
// device's bytes mixed with the console's.
std::string ownTerminal(int fd) {
    const pid_t session = ::tcgetsid(fd);
    if (session >= 0 && session == ::getsid(0)) return "this is the terminal tidelink runs in";
    struct stat port {};
    if (::fstat(fd, &port) != 0) return "";
    const char* const streams[] = {"standard input", "standard output", "standard error"};
    for (int stream = 0; stream < 3; ++stream) {
        struct stat st {};
        if (::fstat(stream, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == port.st_rdev)
            return std::string("this is the terminal of tidelink's ") + streams[stream];
    }
    return "";
}

// Why the terminal `fd` must not become the line because it is another session's
// (a shell in another window, a getty), or "". Set raw and sent the start-up commands,
// that window would be left raw after the run.
std::string otherSessionsTerminal(int fd, const std::string& systemRoot) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    const std::vector<std::string> users = terminalUsers(st.st_rdev, systemRoot, ::getpid());
    if (users.empty()) return "";
    std::string text = "this is the terminal of another session, of ";
    for (std::size_t i = 0; i < users.size() && i < 3; ++i) text += (i == 0 ? "" : ", ") + users[i];
    if (users.size() > 3) text += " and " + std::to_string(users.size() - 3) + " more";
    return text;
}

// Raw and fully transparent: every byte passes unchanged both ways, 8N1, receiver on,
// modem lines and flow control ignored, and a read returns as soon as one byte is there
// (VMIN 1, VTIME 0: one byte at a time, no timer). HUPCL, the drivers' default, so that
// the modem lines drop when the line is closed, whatever an earlier program chose.
bool makeRaw(int fd) {
    termios t {};
    if (::tcgetattr(fd, &t) != 0) return false;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// The line openOmnigo set up, for whatever end the run comes to: its descriptor once
// its settings are about to change (-1: none), and whether they go back at the end.
// Written before the line is used, read by a signal handler.
volatile std::sig_atomic_t openLine = -1;
volatile std::sig_atomic_t putBackAtEnd = 0;

// A real port gets back the settings it had, once what was written has gone out (so the
// last command leaves at its own rate); a pseudo-terminal keeps those the program made:
// put back, a new pty's ECHO would return every byte the far end sends afterwards, for
// as long as it holds the master. After a hang-up nothing more goes to the line.
void endLine(int fd, Unsent unsent) {
    pollfd p {fd, 0, 0};
    const bool hungUp = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (putBackAtEnd != 0 && !hungUp) restoreLineSettings(fd, unsent);
    openLine = -1;
    forgetPort();
    ::close(fd);
}

}  // namespace

std::string permissionAdvice(const std::string& path, mode_t mode, const std::string& group, bool member) {
    if (!member)
        return "The port belongs to group '" + group + "': join it with 'sudo usermod -aG " + group +
               " $USER', then log out and in again.";
    if ((mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "You are in the port's group '" + group + "' already, but its mode (" + modeText(mode) +
               ") does not let the group read and write it: 'sudo chmod g+rw " + path +
               "' helps until it is plugged in again; a udev rule with MODE=\"0660\" makes it last.";
    return "You are in the port's group '" + group +
           "', which may read and write it, so something else refuses: an access list or a security module "
           "('getfacl " +
           path + "' and the kernel log tell more).";
}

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

namespace {

// The console is decided before anything opens it: taken only when named, and then
// with a warning.
void checkConsole(const std::string& path, const std::string& name, const OpenOptions& options) {
    if (!isConsole(path, options.systemRoot)) return;
    if (!options.named)
        refuse(path + " (" + name + ", the port used when none is named) is the system console.\n" + kListHint);
    std::fprintf(stderr,
                 "Warning: %s is the system console: the kernel's messages, and a login if there is one, "
                 "share it with the Omnigo.\n",
                 path.c_str());
}

// Refuses the open of `fd` once the port is open: settings already made are put back
// first.
[[noreturn]] void refuseOpen(int fd, const std::string& reason) {
    if (openLine == fd)
        endLine(fd, Unsent::kDrain);
    else
        ::close(fd);
    refuse(reason);
}

// Makes sure `fd` is a serial port that is no terminal of a session, and takes it for
// this run alone.
void claimPort(int fd, const std::string& path, const OpenOptions& options) {
    // A regular file named by mistake must never receive device commands.
    if (!::isatty(fd)) refuseOpen(fd, path + ": not a serial port");
    if (const std::string why = ownTerminal(fd); !why.empty()) refuseOpen(fd, path + ": " + why + ".\n" + kListHint);
    if (const std::string why = otherSessionsTerminal(fd, options.systemRoot); !why.empty())
        refuseOpen(fd, path + ": " + why + ".\n" + kListHint);
    // Advisory lock, as other serial programs take it: two programs on one line would
    // steal each other's bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK) refuseOpen(fd, path + ": " + std::strerror(err));
        ::close(fd);
        refuse(path + ": in use by another program\n" + busyAdvice(path, options.systemRoot));
    }
}

// Raw, at `rate`, with the driver's low latency; the settings before are kept for the
// end.
void setUpLine(int fd, const std::string& path, unsigned rate, bool realPort) {
    if (rate == 0) refuseOpen(fd, "0 bit/s is not a line rate");
    if (!keepLineSettings(fd)) refuseOpen(fd, path + ": cannot read the line's settings: " + std::strerror(errno));
    putBackAtEnd = realPort ? 1 : 0;
    openLine = fd;
    notePort(fd, path, realPort);
    if (!makeRaw(fd)) refuseOpen(fd, path + ": cannot set up the line: " + std::strerror(errno));
    if (!setLineRate(fd, rate)) {
        int err = errno;
        const std::string advice = err != 0 ? std::string() : rateAdvice(fd, rate);
        refuseOpen(fd, path + ": the line cannot run at " + std::to_string(rate) + " bit/s" +
                           (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string()) +
                           (advice.empty() ? std::string() : "\n" + advice));
    }
    requestLowLatency(fd);
}

}  // namespace

int openOmnigo(const std::string& name, unsigned rate, const OpenOptions& options) {
    const std::string path = portPath(name);
    checkConsole(path, name, options);
    // Non-blocking so that the open does not wait for a carrier. It stays so: the line's
    // reads and writes wait in poll when they must (line.cpp), where a long silence is
    // noticed.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        refuse(openAdvice(path, err, options.systemRoot));
    }
    claimPort(fd, path, options);
    const bool realPort = options.asRealPort || !isPseudoTerminal(fd);
    // The lock binds only programs that lock too; a cable is also kept from any other
    // open until the line is closed. Root may still open it, and a refusal is no harm.
    if (realPort) (void)::ioctl(fd, TIOCEXCL);
    setUpLine(fd, path, rate, realPort);
    // Whatever came in before now (noise at the old rate, a handheld's output from
    // before) would be taken as the start of the first reply, and every reply of the
    // session would then come one behind. What is still on its way is the first
    // contact's to drop (first_contact.h); after that nothing is ever discarded.
    if (::tcflush(fd, TCIFLUSH) != 0) refuseOpen(fd, path + ": " + std::strerror(errno));
    forgetLineInput(fd);  // and nothing read of an earlier line on this descriptor
    return fd;
}

int openPort() { return openLine; }

void closeOmnigo(int port) { endLine(port, Unsent::kDrain); }

void releaseOmnigo(Unsent unsent) {
    const int fd = openLine;
    if (fd >= 0) endLine(fd, unsent);
}

}  // namespace tidelink
