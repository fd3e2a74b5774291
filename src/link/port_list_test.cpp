#include "link/port_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/files.h"

namespace fs = std::filesystem;

namespace tidelink {
namespace {

// A stand-in for /sys and /dev: a USB adapter with a by-id name, a UART that is there,
// one the kernel made without hardware, and a virtual console.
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
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");

    std::vector<SerialPort> ports = listSerialPorts(root.string());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].path, "/dev/ttyS0");
    EXPECT_EQ(ports[1].path, "/dev/ttyUSB0");
    EXPECT_EQ(ports[1].driver, "ftdi_sio");
    EXPECT_EQ(ports[1].byId, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_EQ(describePorts(ports),
              "  /dev/ttyS0\n  /dev/ttyUSB0  (ftdi_sio; /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0)\n");
    EXPECT_TRUE(listSerialPorts((root / "nothing").string()).empty());
}

}  // namespace
}  // namespace tidelink
