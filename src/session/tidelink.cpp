#include "session/tidelink.h"

#include "link/line.h"
#include "link/open_posix.h"
#include "link/port_list.h"
#include "link/reply.h"
#include "session/commands.h"
#include "session/console.h"
#include "session/disconnect.h"
#include "session/fatal_end.h"
#include "session/first_contact.h"
#include "session/local.h"
#include "trace/trace.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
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

// The usage text around the option lines, which come from kOptions.
constexpr const char* kUsageHead =
    "Usage: tidelink [-b FILE] [PORT [RATE]]\n"
    "Work on the files of an Omnigo handheld over a serial line.\n"
    "\n"
    "Examples:\n"
    "  tidelink /dev/ttyUSB0      a USB-serial adapter, at 19200 bit/s\n"
    "  tidelink COM1 9600         the first serial port (/dev/ttyS0), at 9600 bit/s\n"
    "  tidelink -b cmds.txt COM1  run the commands in cmds.txt, stop at a failed transfer\n"
    "  tidelink --list            show the serial ports of this machine\n"
    "\n"
    "PORT is a device path or COMn, the n-th serial port (/dev/ttyS<n-1>); the default\n"
    "is COM1 (a port whose name begins with '-' is given as ./-name). RATE is the bit\n"
    "rate, 19200 unless given. At the prompt '?' lists the commands; 'quit' or Ctrl-D\n"
    "ends the session. Files you get land in the current directory.\n"
    "\n";

constexpr const char* kUsageTail =
    "\n"
    "In batch mode each command is shown after the prompt, lines whose first non-blank\n"
    "is '#' are skipped, and the run stops at the first get or put that fails.\n"
    "\n"
    "Exit status: 0 after quit or end of input; 1 when the port cannot be opened, the\n"
    "line is lost, a downloaded file cannot be created, an upload is refused midway,\n"
    "standard output cannot be written, or a batch run stops at a failed transfer;\n"
    "2 for an unknown option.\n";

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

enum class Option { kHelp, kVersion, kList, kBatch, kTrace };

// Every option, once: parsing, the usage text and the error messages all read this
// table. An option with a value takes it as the next argument, or joined to it
// ("-bFILE", "--name=VALUE").
struct OptionRow {
    std::string_view shortName;  // "-h", or empty
    std::string_view longName;   // "--help", or empty
    std::string_view value;      // the value's name; empty when it takes none
    std::string_view help;
    Option option;
};

constexpr OptionRow kOptions[] = {
    {"-h", "--help", "", "show this text and exit", Option::kHelp},
    {"", "--version", "", "show the version and exit", Option::kVersion},
    {"", "--list", "", "list the serial ports and exit", Option::kList},
    {"-b", "", "FILE", "batch mode: the commands from FILE (- for standard input)", Option::kBatch},
    {"", "--trace", "FILE", "write every byte of the line to FILE, decoded", Option::kTrace},
};

std::string usageText() {
    std::string text = kUsageHead;
    for (const OptionRow& row : kOptions) {
        std::string left = "  ";
        left += row.shortName.empty() ? "    " : std::string(row.shortName) + (row.longName.empty() ? "" : ", ");
        left += row.longName;
        if (!row.value.empty()) (left += ' ') += row.value;
        left.resize(std::max<std::size_t>(left.size() + 2, 20), ' ');
        (text += left) += row.help;
        text += '\n';
    }
    return text + kUsageTail;
}

struct CommandLine {
    std::string port = "COM1";
    bool portNamed = false;  // false: the default above
    unsigned rate = 19200;
    std::optional<Option> action;  // help, version or list: answered, and nothing opened
    std::optional<std::string> batch;
    std::optional<std::string> trace;
    std::string error;  // a usage error, for standard error
};

// Options may come before, between or after PORT and RATE; "--" ends them. Every
// other argument that begins with "-" is an unknown option, never a port name, so a
// mistyped option does not open a port of that name. An answering option (help,
// version, list) is taken where it stands: what follows it is not looked at.
CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    int positional = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || !arg.starts_with('-')) {
            if (positional == 0) {
                line.port = arg;
                line.portNamed = true;
            }
            if (positional == 1) line.rate = parseRate(argv[i], line.rate);
            ++positional;  // arguments after the rate are ignored
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionRow* found = nullptr;
        std::optional<std::string_view> joined;  // a value in the same argument
        for (const OptionRow& row : kOptions) {
            if (!row.longName.empty() && arg.starts_with(row.longName)) {
                const std::string_view after = arg.substr(row.longName.size());
                if (after.empty()) found = &row;
                if (!row.value.empty() && after.starts_with('=')) {
                    found = &row;
                    joined = after.substr(1);
                }
            } else if (!row.shortName.empty() && arg.starts_with(row.shortName)) {
                const std::string_view after = arg.substr(row.shortName.size());
                if (after.empty()) found = &row;
                if (!row.value.empty() && !after.empty()) {
                    found = &row;
                    joined = after;
                }
            }
            if (found != nullptr) break;
        }
        if (found == nullptr) {
            line.error = "unknown option '" + std::string(arg) + "'";
            return line;
        }
        std::string value;
        if (!found->value.empty()) {
            if (joined) {
                value = *joined;
            } else if (i + 1 < argc) {
                value = argv[++i];
            }
            if (value.empty()) {  // "--trace=" too: no file has an empty name
                line.error =
                    "option " + std::string(arg.substr(0, arg.find('='))) + " needs a " + std::string(found->value);
                return line;
            }
        }
        switch (found->option) {
            case Option::kHelp:
            case Option::kVersion:
            case Option::kList:
                line.action = found->option;
                return line;
            case Option::kBatch:
                line.batch = value;
                break;
            case Option::kTrace:
                line.trace = value;
                break;
        }
    }
    return line;
}

void answer(Option option) {
    switch (option) {
        case Option::kHelp:
            std::fputs(usageText().c_str(), stdout);
            break;
        case Option::kVersion:
            std::puts("tidelink " TIDELINK_VERSION);
            break;
        case Option::kList: {
            std::vector<SerialPort> ports = listSerialPorts();
            if (ports.empty())
                std::puts("No serial ports were found on this machine.");
            else
                std::fputs(describePorts(ports).c_str(), stdout);
            break;
        }
        case Option::kBatch:
        case Option::kTrace:
            break;
    }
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

// put's local name is a pattern: each file it matches goes under its own name, and a
// remote name is taken only for a single file. Returns false when a file it put did
// not go as asked.
bool putMatches(int port, char* reply, const char* pattern, const char* remote) {
    const std::vector<std::string> files = localMatches(pattern);
    if (remote != nullptr && files.size() > 1) {
        std::printf("A remote name is for one file; '%s' matches %zu.\n", pattern, files.size());
        return true;
    }
    bool allWent = true;
    for (const std::string& local : files) {
        // A local path is no device name: without a remote name, the file goes under
        // the last component of its path.
        const std::string name = remote != nullptr ? remote : local.substr(local.rfind('/') + 1);
        if (char bad = unsendableByte(name, Names::kClosedByZero); bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
            continue;
        }
        if (!putFile(port, reply, local.c_str(), name.c_str())) allWent = false;
    }
    return allWent;
}

}  // namespace

void getCWD(int port, char* reply) {
    std::fflush(stdout);  // whatever was printed before shows while the device answers
    sendCommand(port, code::kCd);
    readReply(port, reply);
}

char* processCommand(int port, char* line, char* reply, bool* failed) {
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
                    if (!getFile(port, reply, args[0]) && failed != nullptr) *failed = true;
                    break;
                case Action::kPut:
                    if (!putMatches(port, reply, args[0], args[1]) && failed != nullptr) *failed = true;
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

namespace {

// A comment line of a batch file: its first non-blank is "#".
bool isComment(const std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first != std::string::npos && line[first] == '#';
}

// The prompt loop. In batch mode the commands come from `batch`, each shown after
// the prompt as if typed, comments skipped; the loop ends at the first get or put that
// fails, and the return value says so.
bool runCommands(int port, std::FILE* batch) {
    std::string line;
    for (unsigned number = 1;; ++number) {
        if (batch == nullptr) {
            const bool got = readCommand(buf, line);
            checkStdout();
            if (!got) return true;
        } else {
            if (!readConsoleLine(batch, line)) return true;
            if (isComment(line)) continue;
            std::printf("%s%s\n", buf, line.c_str());
            checkStdout();
        }
        bool failed = false;
        const bool goOn = processCommand(port, line.data(), buf, &failed) != nullptr;
        checkStdout();
        if (failed && batch != nullptr) {
            std::fprintf(stderr, "tidelink: the batch run stops at line %u: the transfer failed.\n", number);
            return false;
        }
        if (!goOn) return true;
    }
}

}  // namespace

int runTidelink(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");  // the console's encoding, for the line editor

    // Write errors on a dead line or a closed standard output are reported, not a
    // silent death; a download that meets a file-size limit is reported as incomplete
    // instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    const CommandLine args = parseCommandLine(argc, argv);
    if (!args.error.empty()) {
        std::fprintf(stderr, "tidelink: %s (see --help)\n", args.error.c_str());
        return 2;
    }
    if (args.action) {
        answer(*args.action);
        checkStdout();
        return stdoutFailed() ? 1 : 0;
    }
    std::FILE* batch = nullptr;
    if (args.batch) {
        batch = *args.batch == "-" ? stdin : std::fopen(args.batch->c_str(), "re");
        struct stat st {};
        if (batch != nullptr && ::fstat(::fileno(batch), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fclose(batch);  // a folder opens, and fails only at the first read
            batch = nullptr;
            errno = EISDIR;
        }
        if (batch == nullptr) {
            std::fprintf(stderr, "tidelink: cannot read the batch file '%s': %s\n", args.batch->c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    std::fputs(kBanner, stdout);
    std::printf("Opening %s at %u bps...\n\n", args.port.c_str(), args.rate);
    checkStdout();

    try {
        if (args.trace) startTrace(*args.trace);
        int port = openOmnigo(args.port, args.rate, {.named = args.portNamed});
        sendCommand(port, code::kEbon);
        readFirstReply(port, buf, args.port, args.rate);
        sendCommand(port, code::kCd, kStartDirectory);
        readReply(port, buf);

        const bool completed = runCommands(port, batch);

        std::fputs("\n\nDisconnecting...\n", stdout);
        checkStdout();
        writeLine(port, code::kEx.data(), code::kEx.size());
        readShutdownReply(port, buf);
        closeOmnigo(port);
        if (batch != nullptr && batch != stdin) std::fclose(batch);
        return completed && !stdoutFailed() ? 0 : 1;
    } catch (const Fatal& fatal) {
        return endFatally(fatal);
    }
}

}  // namespace tidelink
