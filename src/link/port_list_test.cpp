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
    for (const char* name : {"ttyS0", "ttyS1"}) {
        fs::create_directories(root / "sys/devices/platform" / name);
        fs::create_directories(tty / name);
        fs::create_symlink(root / "sys/devices/platform" / name, tty / name / "device");
    }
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
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[1].byId, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_TRUE(ports[0].console);
    EXPECT_FALSE(ports[1].console);
    EXPECT_EQ(describePorts(ports),
              "  /dev/ttyS0  (the system console)\n"
              "  /dev/ttyUSB0  (ftdi_sio; /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0)\n");
    EXPECT_EQ(consoleDevices(root.string()), (std::vector<dev_t> {makedev(4, 1), makedev(4, 64)}));
    EXPECT_TRUE(listSerialPorts((root / "nothing").string()).empty());
}

}  // namespace
}  // namespace tidelink
