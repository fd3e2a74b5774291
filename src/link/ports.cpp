/*
 * Builds the port list from two directory scans that fill one map keyed by "/dev/" path: the tty
 * class gives the drivers, then the by-id links add their names to the same entries. The map's
 * order is what sorts the result. A directory that cannot be opened adds no ports and raises no
 * error.
 */
#include "link/ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace tidelink {

namespace {

// A file that cannot be opened gives an empty string, so a ttyS port without a readable type is
// kept.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The driver behind a tty: the first one found from its device upwards, skipping the
// generic serial-core layers ("port", "ctrl").
std::string driverOf(const fs::path& ttyDir) {
    std::error_code ec;
    // Resolving the links first makes parent_path climb the real device tree.
    fs::path dev = fs::canonical(ttyDir / "device", ec);
    for (int up = 0; !ec && up < 4 && !dev.empty(); ++up, dev = dev.parent_path()) {
        fs::path driver = fs::read_symlink(dev / "driver", ec);
        if (!ec && driver.filename() != "port" && driver.filename() != "ctrl") return driver.filename();
        // A level without a driver link is no reason to stop; an uncleared error would end the
        // climb.
        ec.clear();
    }
    return "";
}

}  // namespace

std::vector<SerialPort> listSerialPorts(const std::string& root) {
    std::map<std::string, SerialPort> found;
    std::error_code ec;
    const fs::path sys = fs::path(root + "/sys/class/tty");
    for (fs::directory_iterator it(sys, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (!fs::exists(it->path() / "device", ec)) continue;  // virtual consoles, ptys
        // The kernel makes ttyS0..ttyS31 whether or not a UART is there; type 0 is none.
        if (name.rfind("ttyS", 0) == 0 && firstLine(it->path() / "type") == "0") continue;
        SerialPort port;
        port.path = "/dev/" + name;
        port.driver = driverOf(it->path());
        found[port.path] = port;
    }
    ec.clear();
    const fs::path byId = fs::path(root + "/dev/serial/by-id");
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(it->path(), linkError);
        if (linkError) continue;
        // Only the last part of the link counts: "../../ttyUSB0" becomes "/dev/ttyUSB0", the key
        // the first scan used.
        const std::string path = "/dev/" + target.filename().string();
        // A port the first scan missed gets a new entry here, with no driver.
        SerialPort& port = found[path];
        port.path = path;
        port.byId = "/dev/serial/by-id/" + it->path().filename().string();
    }
    std::vector<SerialPort> ports;
    for (auto& [path, port] : found) ports.push_back(port);
    return ports;
}

std::string describePorts(const std::vector<SerialPort>& ports) {
    std::string text;
    for (const SerialPort& p : ports) {
        text += "  " + p.path;
        std::string note = p.driver;
        if (!p.byId.empty()) note += (note.empty() ? "" : "; ") + p.byId;
        if (!note.empty()) text += "  (" + note + ")";
        text += "\n";
    }
    return text;
}

}  // namespace tidelink
