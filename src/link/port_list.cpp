#include "link/port_list.h"

#include "link/line_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tidelink {

namespace {

// A file that is missing or unreadable gives an empty string, which callers treat as no value.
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
    fs::path dev = fs::canonical(ttyDir / "device", ec);
    for (int up = 0; !ec && up < 4 && !dev.empty(); ++up, dev = dev.parent_path()) {
        fs::path driver = fs::read_symlink(dev / "driver", ec);
        if (!ec && driver.filename() != "port" && driver.filename() != "ctrl") return driver.filename();
        // A level without a driver link sets ec, which would end the loop before the parent is
        // tried.
        ec.clear();
    }
    return "";
}

// The device number sysfs gives a tty in its "dev" file, "4:64".
bool deviceNumberOf(const fs::path& ttyDir, dev_t* number) {
    std::istringstream in(firstLine(ttyDir / "dev"));
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    // "4:64" gives 4, ':' and 64; an empty or malformed file fails here and leaves *number
    // untouched.
    if (!(in >> major >> colon >> minor) || colon != ':') return false;
    *number = deviceNumber(major, minor);
    return true;
}

bool allDigits(const std::string& s) {
    // all_of is true for an empty string, hence the separate test.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The processes under root's /proc but `except`, by process id, each as "1234 (name)"
// for those `nameOf` gives a name; std::nullopt leaves a process out.
template <typename NameOf>
std::vector<std::string> processesWhere(const std::string& root, pid_t except, NameOf nameOf) {
    std::map<long, std::string> found;  // by process id
    std::error_code ec;
    const fs::path proc = fs::path(root + "/proc");
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename();
        if (!allDigits(pid) || pid.size() > 9 || std::stol(pid) == except) continue;
        if (const std::optional<std::string> name = nameOf(it->path()))
            found[std::stol(pid)] = pid + " (" + *name + ")";
    }
    std::vector<std::string> named;
    for (auto& [pid, text] : found) named.push_back(text);
    return named;
}

}  // namespace

std::vector<SerialPort> listSerialPorts(const std::string& root) {
    const std::vector<dev_t> consoles = consoleDevices(root);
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
        dev_t number {};
        port.console = deviceNumberOf(it->path(), &number) &&
                       std::find(consoles.begin(), consoles.end(), number) != consoles.end();
        found[port.path] = port;
    }
    ec.clear();
    const fs::path byId = fs::path(root + "/dev/serial/by-id");
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        fs::path target = fs::read_symlink(it->path(), linkError);
        if (linkError) continue;
        // Only the last part of the link counts: "../../ttyUSB0" becomes "/dev/ttyUSB0", the key
        // the sysfs pass used.
        const std::string path = "/dev/" + target.filename().string();
        // A port the first pass didn't list is added here, with no driver and console false. If
        // several links lead to one port, the last one visited stays.
        SerialPort& port = found[path];
        port.path = path;
        port.byId = "/dev/serial/by-id/" + it->path().filename().string();
    }
    std::vector<SerialPort> ports;
    // Map order is plain string order, so /dev/ttyS10 comes before /dev/ttyS2.
    for (auto& [path, port] : found) ports.push_back(port);
    return ports;
}

std::string describePorts(const std::vector<SerialPort>& ports) {
    std::string text;
    for (const SerialPort& p : ports) {
        text += "  " + p.path;
        std::string note = p.driver;
        // The separator is added only after earlier text, so a port without a driver starts with
        // its by-id name.
        if (!p.byId.empty()) note += (note.empty() ? "" : "; ") + p.byId;
        if (p.console) note += (note.empty() ? "" : "; ") + std::string("the system console");
        if (!note.empty()) text += "  (" + note + ")";
        text += "\n";
    }
    return text;
}

std::vector<dev_t> consoleDevices(const std::string& root) {
    // /dev/console (5:1) forwards to whatever the console is, on every system.
    std::vector<dev_t> numbers = {deviceNumber(5, 1)};
    // "tty0 ttyS0": every terminal the console goes to, the last one the main one.
    const fs::path tty = fs::path(root + "/sys/class/tty");
    std::istringstream active(firstLine(tty / "console/active"));
    for (std::string name; active >> name;) {
        dev_t number {};
        if (deviceNumberOf(tty / name, &number)) numbers.push_back(number);
    }
    return numbers;
}

std::vector<std::string> portHolders(dev_t device, const std::string& root, pid_t except) {
    return processesWhere(root, except, [device](const fs::path& process) -> std::optional<std::string> {
        std::error_code fdError;
        for (fs::directory_iterator fd(process / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            struct stat st {};
            if (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
                return firstLine(process / "comm");
        }
        return std::nullopt;
    });
}

std::vector<std::string> terminalUsers(dev_t device, const std::string& root, pid_t except) {
    return processesWhere(root, except, [device](const fs::path& process) -> std::optional<std::string> {
        // "pid (comm) state ppid pgrp session tty_nr ...": the name may hold blanks and
        // brackets, so the fields are counted from its last ")".
        const std::string stat = firstLine(process / "stat");
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0, group = 0, session = 0;
        unsigned long tty = 0;
        if (!(fields >> state >> parent >> group >> session >> tty) || tty == 0) return std::nullopt;
        // The kernel's packing of a device number into one field.
        const unsigned major = static_cast<unsigned>((tty >> 8) & 0xfff);
        const unsigned minor = static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
        if (deviceNumber(major, minor) != device) return std::nullopt;
        return stat.substr(open + 1, close - open - 1);
    });
}

bool brlttyInstalled(const std::string& root) {
    std::error_code ec;
    for (const char* path : {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty", "/sbin/brltty"})
        if (fs::exists(root + path, ec)) return true;
    return false;
}

}  // namespace tidelink
