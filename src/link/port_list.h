// What the system tells about its serial ports, for `--list` and for the advice given
// when the port named cannot be used: the ports there are, which of them is the system
// console, and which processes hold a port. Nothing here opens a port: it reads only
// /dev/serial/by-id, /sys/class/tty and /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tidelink {

struct SerialPort {
    std::string path;      // "/dev/ttyUSB0"
    std::string driver;    // "ftdi_sio", when the system tells it
    std::string byId;      // "/dev/serial/by-id/usb-FTDI_...", a name that survives replugging
    bool console = false;  // the system console: kernel messages, perhaps a login
};

// The serial ports that exist, sorted by path. `root` stands in for "/" in tests, here
// and below.
std::vector<SerialPort> listSerialPorts(const std::string& root = "");

// One line per port, "  /dev/ttyUSB0  (ftdi_sio; /dev/serial/by-id/...)".
std::string describePorts(const std::vector<SerialPort>& ports);

// The device numbers of the system console: /dev/console itself, and the terminals the
// kernel writes its console to.
std::vector<dev_t> consoleDevices(const std::string& root = "");

// The processes that have the terminal `device` open, each as "1234 (minicom)", but the
// process `except`; empty when none can be seen (another user's processes are hidden
// from all but root).
std::vector<std::string> portHolders(dev_t device, const std::string& root = "", pid_t except = 0);

// The processes whose controlling terminal is `device` (a shell in a window, a program
// it runs, a getty), each as "1234 (bash)", but the process `except`.
std::vector<std::string> terminalUsers(dev_t device, const std::string& root = "", pid_t except = 0);

// Whether brltty, which takes some USB-serial adapters for a braille display, is
// installed.
bool brlttyInstalled(const std::string& root = "");

}  // namespace tidelink
