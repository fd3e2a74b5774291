// Finding the serial ports of this machine, for `--list` and for the advice given
// when the port named cannot be opened. Nothing here opens a port: it reads only
// /dev/serial/by-id and /sys/class/tty.
#pragma once

#include <string>
#include <vector>

namespace tidelink {

struct SerialPort {
    std::string path;    // "/dev/ttyUSB0"
    std::string driver;  // "ftdi_sio", when the system tells it
    std::string byId;    // "/dev/serial/by-id/usb-FTDI_...", a name that survives replugging
};

// The serial ports that exist, sorted by path. `root` stands in for "/" in tests.
std::vector<SerialPort> listSerialPorts(const std::string& root = "");

// One line per port, "  /dev/ttyUSB0  (ftdi_sio; /dev/serial/by-id/...)".
std::string describePorts(const std::vector<SerialPort>& ports);

}  // namespace tidelink
