#include "session/tidelink.h"

#include "link/line.h"
#include "link/open_posix.h"
#include "link/ports.h"
#include "link/reply.h"
#include "link/trace.h"
#include "session/commands.h"
#include "session/console.h"
#include "session/first_contact.h"
#include "session/local.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

namespace tidelink {

namespace {

// ---- Console texts ---------------------------------------------------------------

constexpr const char* kBanner =
    "tidelink : Omnigo/Unix File Transfer Program\n"
    "        Works on the files of an Omnigo handheld over a serial line.\n"
    "        Free software: it keeps no state and writes only the files you get.\n\n"
    "Enter '?' for help.\n\n";

constexpr const char* kUsage =
    "Usage: tidelink [PORT [RATE]]\n"
    "Work on the files of an Omnigo handheld over a serial line.\n"
    "\n"
    "Examples:\n"
    "  tidelink /dev/ttyUSB0      a USB-serial adapter, at 19200 bit/s\n"
    "  tidelink COM1 9600         the first serial port (/dev/ttyS0), at 9600 bit/s\n"
    "  tidelink --list            show the serial ports of this machine\n"
    "\n"
    "PORT is a device path or COMn, the n-th serial port (/dev/ttyS<n-1>); the default\n"
    "is COM1. RATE is the bit rate, 19200 unless given. At the prompt '?' lists the\n"
    "commands; 'quit' or Ctrl-D ends the session. Files you get land in the current\n"
    "directory.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "      --list     list the serial ports and exit\n"
    "      --trace FILE  (before the port) write every byte of the line to FILE, decoded\n"
    "\n"
    "Exit status: 0 after quit or end of input; 1 when the port cannot be opened, the\n"
    "line is lost, a downloaded file cannot be created, or an upload is refused midway.\n";

constexpr const char* kStartDirectory = "B:\\geoworks\\document";

// ---- Command line ----------------------------------------------------------------

// The rate as the "%u" conversion reads it: leading white space, an optional sign,
// decimal digits; anything after them is ignored. No digits: the default stays.
unsigned parseRate(const char* text, unsigned fallback) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return fallback;
    errno = 0;
    unsigned long value = std::strtoul(text, nullptr, 10);
    return static_cast<unsigned>(value);
}

// ---- Interpreter helpers ---------------------------------------------------------

// Next blank-separated token, terminated in place; nullptr when none is left.
char* nextToken(char*& cursor) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return nullptr;
    char* token = cursor;
    while (*cursor != '\0' && *cursor != ' ') ++cursor;
    if (*cursor == ' ') *cursor++ = '\0';
    return token;
}

void upperCase(char* word) {
    for (; *word != '\0'; ++word)
        if (*word >= 'a' && *word <= 'z') *word = static_cast<char>(*word - 0x20);
}

// The reply to EX is not needed; wait for it at most about a second, so that a
// device that was switched off does not keep quit from ending.
void readShutdownReply(int port, char* reply) {
    pollfd p {port, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, 1000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    ssize_t got = 0;
    do got = ::read(port, reply, 3);
    while (got < 0 && errno == EINTR);
    if (got <= 0) throw lineLost(" at the disconnect", "", got == 0 ? 0 : errno);
    if (tracing)
        for (ssize_t i = 0; i < got; ++i) traceReceived(static_cast<unsigned char>(reply[i]));
}

// The only options, taken as the first argument; anything else there is a port name.
// Returns false for a port name.
bool runOption(const std::string_view option) {
    if (option == "-h" || option == "--help") {
        std::fputs(kUsage, stdout);
    } else if (option == "--version") {
        std::puts("tidelink " TIDELINK_VERSION);
    } else if (option == "--list") {
        std::vector<SerialPort> ports = listSerialPorts();
        if (ports.empty())
            std::puts("No serial ports were found on this machine.");
        else
            std::fputs(describePorts(ports).c_str(), stdout);
    } else {
        return false;
    }
    return true;
}

// put's local name is a pattern: each file it matches goes under its own name, and a
// remote name is taken only for a single file.
void putMatches(int port, char* reply, const char* pattern, const char* remote) {
    const std::vector<std::string> files = localMatches(pattern);
    if (remote != nullptr && files.size() > 1) {
        std::printf("A remote name is for one file; '%s' matches %zu.\n", pattern, files.size());
        return;
    }
    for (const std::string& local : files) {
        // A local path is no device name: without a remote name, the file goes under
        // the last component of its path.
        const std::string name = remote != nullptr ? remote : local.substr(local.rfind('/') + 1);
        if (char bad = unsendableByte(name, Names::kClosedByZero); bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
            continue;
        }
        putFile(port, reply, local.c_str(), name.c_str());
    }
}

}  // namespace

void getCWD(int port, char* reply) {
    std::fflush(stdout);  // whatever was printed before shows while the device answers
    sendCommand(port, code::kCd);
    readReply(port, reply);
}

char* processCommand(int port, char* line, char* reply) {
    char* cursor = line;
    if (char* word = nextToken(cursor); word != nullptr) {
        std::string upper(word);
        upperCase(upper.data());
        const ConsoleCommand& command = findCommand(upper);
        // A shell command is passed on as typed, the word's case included.
        if (!command.prefix) upperCase(word);

        // A row takes its arguments from the next tokens, the optional ones when they
        // are there. A row short of them sends nothing and names its usage instead.
        // Names go closed by "!" or by a zero byte: a "!" inside one closed by "!"
        // would end it early, and an ESC in any would start another command, so the
        // device would act on a name the user did not give. Such a line sends nothing.
        char* args[2] = {nullptr, nullptr};
        for (std::size_t i = 0; i < command.arguments + command.optional; ++i) args[i] = nextToken(cursor);
        char bad = 0;
        for (std::size_t i = 0; i < std::size(args) && bad == 0; ++i)
            if (args[i] != nullptr) bad = unsendableByte(args[i], command.names);
        if (command.arguments > 0 && args[command.arguments - 1] == nullptr) {
            std::fputs(usageLine(command).c_str(), stdout);
        } else if (bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
        } else {
            switch (command.action) {
                case Action::kDevice:  // the reply is the next prompt
                    if (command.arguments == 0)
                        sendCommand(port, command.code);
                    else if (command.arguments == 1)
                        sendCommand(port, command.code, args[0]);
                    else
                        sendCommand(port, command.code, args[0], args[1]);
                    readReply(port, reply);
                    return line;
                case Action::kQuit:
                    return nullptr;
                case Action::kHelp:
                    std::fputs(helpText().c_str(), stdout);
                    break;
                case Action::kGet:
                    getFile(port, reply, args[0]);
                    break;
                case Action::kPut:
                    putMatches(port, reply, args[0], args[1]);
                    break;
                case Action::kLocalCd:
                    changeLocalDirectory(args[0]);
                    break;
                case Action::kLocalPwd:
                    printLocalDirectory();
                    break;
                case Action::kLocalList:
                    runShell(std::string("exec ls ") + cursor);
                    break;
                case Action::kShell:
                    runShell(std::string(word + command.words[0].size()) + (*cursor != '\0' ? " " : "") + cursor);
                    break;
                case Action::kUnknown:
                    std::puts("Unrecognized command.");
                    break;
            }
        }
    }
    // Everything but a device command ends here: what was printed stands above the
    // device's current directory, which becomes the next prompt.
    getCWD(port, reply);
    return line;
}

int runTidelink(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");  // the console's encoding, for the line editor
    std::string tracePath;
    if (argc > 2 && std::string_view(argv[1]) == "--trace") {
        tracePath = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc > 1 && runOption(argv[1])) return 0;

    // Write errors on a dead line are reported, not a silent death; a download that
    // meets a file-size limit is reported as incomplete instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    std::string portName = "COM1";
    unsigned rate = 19200;
    std::fputs(kBanner, stdout);
    if (argc > 1) portName = argv[1];
    if (argc > 2) rate = parseRate(argv[2], rate);
    std::printf("Opening %s at %u bps...\n\n", portName.c_str(), rate);
    std::fflush(stdout);

    try {
        if (!tracePath.empty()) startTrace(tracePath);
        int port = openOmnigo(portName, rate);
        sendCommand(port, code::kEbon);
        readFirstReply(port, buf, portName, rate);
        sendCommand(port, code::kCd, kStartDirectory);
        readReply(port, buf);

        std::string line;
        for (;;) {
            if (!readCommand(buf, line)) break;
            if (processCommand(port, line.data(), buf) == nullptr) break;
        }

        std::fputs("\n\nDisconnecting...\n", stdout);
        std::fflush(stdout);
        writeLine(port, code::kEx.data(), code::kEx.size());
        readShutdownReply(port, buf);
        ::close(port);
        return 0;
    } catch (const Fatal& fatal) {
        std::fflush(stdout);
        std::fputs(fatal.what(), stderr);
        return 1;
    }
}

}  // namespace tidelink
