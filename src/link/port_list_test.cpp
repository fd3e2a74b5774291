#include "link/port_list.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "testkit/files.h"

namespace fs = std::filesystem;

namespace tidelink {
namespace {

// A stand-in for /sys and /dev: a USB adapter with a by-id name, a UART that is there
// and carries the system console, one the kernel made without hardware, and a virtual
// console.
TEST(ListSerialPorts, FindsRealPortsWithDriverAndStableName) {
    const testkit::ScratchDir scratch;
    const fs::path& root = scratch.path();
    const fs::path tty = root / "sys/class/tty";
    const fs::path usb = root / "sys/devices/usb1/1-1/1-1:1.0";
    fs::create_directories(usb / "ttyUSB0");
    fs::create_directories(root / "sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_symlink(root / "sys/bus/usb-serial/drivers/ftdi_sio", usb / "ttyUSB0/driver");
    fs::create_directories(tty / "ttyUSB0");
    fs::create_symlink(usb / "ttyUSB0", tty / "ttyUSB0/device");
    // An 8250 UART as current kernels show it: its port and controller devices are
    // bound to the serial core's "port" and "ctrl" drivers, the chip's driver above them.
    const fs::path uart = root / "sys/devices/platform/serial8250";
    const fs::path core = root / "sys/bus/serial-base/drivers";
    for (const char* driver : {"port", "ctrl"}) fs::create_directories(core / driver);
    fs::create_directories(root / "sys/bus/platform/drivers/serial8250");
    fs::create_directories(uart / "serial8250:0/serial8250:0.0");
    fs::create_symlink(core / "port", uart / "serial8250:0/serial8250:0.0/driver");
    fs::create_symlink(core / "ctrl", uart / "serial8250:0/driver");
    fs::create_symlink(root / "sys/bus/platform/drivers/serial8250", uart / "driver");
    fs::create_directories(tty / "ttyS0");
    fs::create_symlink(uart / "serial8250:0/serial8250:0.0", tty / "ttyS0/device");
    fs::create_directories(root / "sys/devices/platform/ttyS1");
    fs::create_directories(tty / "ttyS1");
    fs::create_symlink(root / "sys/devices/platform/ttyS1", tty / "ttyS1/device");
    std::ofstream(tty / "ttyS0/type") << "4\n";
    std::ofstream(tty / "ttyS1/type") << "0\n";
    fs::create_directories(tty / "tty1");
    // The console goes to the virtual terminals and to ttyS0, known by device number.
    std::ofstream(tty / "ttyS0/dev") << "4:64\n";
    std::ofstream(tty / "ttyUSB0/dev") << "188:0\n";
    std::ofstream(tty / "tty1/dev") << "4:1\n";
    fs::create_directories(tty / "console");
    std::ofstream(tty / "console/active") << "tty1 ttyS0\n";
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");

    std::vector<SerialPort> ports = listSerialPorts(root.string());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].path, "/dev/ttyS0");
    EXPECT_EQ(ports[1].path, "/dev/ttyUSB0");
    EXPECT_EQ(ports[0].driver, "serial8250");
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[1].byId, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_TRUE(ports[0].console);
    EXPECT_FALSE(ports[1].console);
    EXPECT_EQ(describePorts(ports),
              "  /dev/ttyS0  (serial8250; the system console)\n"
              "  /dev/ttyUSB0  (ftdi_sio; /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0)\n");
    // /dev/console is the console whatever it forwards to.
    EXPECT_EQ(consoleDevices(root.string()), (std::vector<dev_t> {makedev(5, 1), makedev(4, 1), makedev(4, 64)}));
    EXPECT_TRUE(listSerialPorts((root / "nothing").string()).empty());
}

// A terminal's users are known by the tty_nr field of /proc/PID/stat, counted after the
// command name's last ")", so a name with blanks and brackets in it does not shift it.
TEST(TerminalUsers, ByTheControllingTerminalOfEachProcess) {
    const testkit::ScratchDir scratch;
    const fs::path& root = scratch.path();
    const auto process = [&](const char* pid, const std::string& comm, unsigned long ttyNr) {
        fs::create_directories(root / "proc" / pid);
        std::ofstream(root / "proc" / pid / "stat")
            << pid << " (" << comm << ") S 1 " << pid << " " << pid << " " << ttyNr << " 0 4194560 0 0\n";
    };
    // 136:3 is packed as major << 8 | minor; 136:300 keeps its minor's high bits apart.
    process("4242", "bash", (136u << 8) | 3u);
    process("77", "my (odd) cat", (136u << 8) | 3u);
    process("500", "getty", (4u << 8) | 1u);
    process("600", "daemon", 0);
    process("700", "far", (136u << 8) | (300u & 0xff) | ((300u & ~0xffu) << 12));
    process("800", "self", (136u << 8) | 3u);
    EXPECT_EQ(terminalUsers(makedev(136, 3), root.string(), 800),
              (std::vector<std::string> {"77 (my (odd) cat)", "4242 (bash)"}));
    EXPECT_EQ(terminalUsers(makedev(136, 300), root.string()), (std::vector<std::string> {"700 (far)"}));
    EXPECT_TRUE(terminalUsers(makedev(136, 4), root.string()).empty());
}

}  // namespace
}  // namespace tidelink
