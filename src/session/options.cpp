#include "session/options.h"

#include "link/port_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tidelink {

namespace {

// The usage text around the option lines, which come from kOptions.
constexpr const char* kUsageHead =
    "Work on the files of an Omnigo handheld over a serial line.\n"
    "\n"
    "Examples:\n"
    "  tidelink /dev/ttyUSB0      a USB-serial adapter, at 19200 bit/s\n"
    "  tidelink COM1 9600         the first serial port (/dev/ttyS0), at 9600 bit/s\n"
    "  tidelink -b cmds.txt COM1  run the commands in cmds.txt, stop at a failed one\n"
    "  tidelink --list            show the serial ports of this machine\n"
    "\n"
    "PORT is a device path or COMn, the n-th serial port (/dev/ttyS<n-1>); the default\n"
    "is COM1 (a port whose name begins with '-' is given as ./-name). RATE is the bit\n"
    "rate, 19200 unless given. At the prompt '?' lists the commands; 'quit' or Ctrl-D\n"
    "ends the session. Files you get land in the current directory.\n"
    "\n";

constexpr const char* kUsageTail =
    "\n"
    "In batch mode each command is shown after the prompt, and the answer to the last\n"
    "one too; lines whose first character other than a blank or a tab is '#' are\n"
    "skipped. The run stops at the first line that fails (an unknown word, a usage\n"
    "line, a refused name, a failed lcd, lls or !, a get or put short of what it\n"
    "asked), unless the line begins with '-'. The handheld's answers are shown, never\n"
    "judged.\n"
    "\n"
    "Exit status: 0 after quit or end of input; 1 when the port cannot be opened, the\n"
    "line is lost, a downloaded file cannot be created, an upload is refused midway,\n"
    "standard output cannot be written, or a batch run stops at a failed command;\n"
    "2 for an unknown option, or a rate beyond 4294967295.\n";

// Every option, once: parsing, the usage text and the error messages all read this.
constexpr OptionRow kOptions[] = {
    {"-h", "--help", "", "show this text and exit", Option::kHelp},
    {"", "--version", "", "show the version and exit", Option::kVersion},
    {"", "--list", "", "list the serial ports and exit", Option::kList},
    {"-b", "", "FILE", "batch mode: the commands from FILE (- for standard input)", Option::kBatch},
    {"", "--trace", "FILE", "write every byte of the line to FILE, decoded", Option::kTrace},
};

// The rate as the "%u" conversion reads it: leading white space, an optional sign,
// decimal digits; anything after them is ignored. No digits: the default stays.
// Digits beyond 32 bits would wrap to some other rate the user never gave (4294986496
// to 19200), so they are no rate: nullopt.
std::optional<unsigned> parseRate(const std::string& text, unsigned fallback) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negated = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return fallback;
    errno = 0;
    const unsigned long long value = std::strtoull(p, nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<unsigned>::max()) return std::nullopt;
    return negated ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

// PORT first, then RATE; what comes after them is ignored.
void takeOperand(CommandLine& line, int index, const std::string& arg) {
    if (index == 0) {
        line.port = arg;
        line.portNamed = true;
    }
    if (index != 1) return;
    if (const std::optional<unsigned> rate = parseRate(arg, line.rate))
        line.rate = *rate;
    else
        line.error = "the rate '" + arg + "' is out of range";
}

// The row an argument names, and a value joined to it in the same argument.
struct Match {
    const OptionRow* row = nullptr;
    std::optional<std::string_view> joined;
};

// Whether `arg` is `name` of `row` alone, or, for a row with a value, `name`, then
// `joiner` ("=" after a long name, nothing after a short one), then the value.
Match matchName(const OptionRow& row, std::string_view name, std::string_view joiner, std::string_view arg) {
    if (name.empty() || !arg.starts_with(name)) return {};
    const std::string_view after = arg.substr(name.size());
    if (after.empty()) return {&row, std::nullopt};
    if (row.value.empty() || !after.starts_with(joiner)) return {};
    return {&row, after.substr(joiner.size())};
}

Match matchOption(std::string_view arg) {
    for (const OptionRow& row : kOptions) {
        if (Match m = matchName(row, row.longName, "=", arg); m.row != nullptr) return m;
        if (Match m = matchName(row, row.shortName, "", arg); m.row != nullptr) return m;
    }
    return {};
}

// Takes the option at args[i], and its value from the next argument when it is not
// joined. Returns whether the arguments after it are still to be read: not after a
// usage error, nor after an answering option.
bool takeOption(CommandLine& line, const std::vector<std::string>& args, std::size_t& i) {
    const std::string_view arg = args[i];
    const Match match = matchOption(arg);
    if (match.row == nullptr) {
        line.error = "unknown option '" + std::string(arg) + "'";
        return false;
    }
    std::string value;
    if (!match.row->value.empty()) {
        if (match.joined)
            value = *match.joined;
        else if (i + 1 < args.size())
            value = args[++i];
        if (value.empty()) {  // "--trace=" too: no file has an empty name
            line.error =
                "option " + std::string(arg.substr(0, arg.find('='))) + " needs a " + std::string(match.row->value);
            return false;
        }
    }
    switch (match.row->option) {
        case Option::kHelp:
        case Option::kVersion:
        case Option::kList:
            line.action = match.row->option;
            return false;
        case Option::kBatch:
            line.batch = value;
            break;
        case Option::kTrace:
            line.trace = value;
            break;
    }
    return true;
}

}  // namespace

std::span<const OptionRow> optionTable() { return kOptions; }

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    int operands = 0;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || !arg.starts_with('-')) {
            takeOperand(line, operands++, arg);
            if (!line.error.empty()) break;
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (!takeOption(line, args, i)) {
            break;
        }
    }
    return line;
}

std::string usageLines() {
    // The options of a session in the first line, those that answer at once in the second.
    std::string session = "Usage: tidelink";
    std::string answering;
    for (const OptionRow& row : kOptions) {
        const std::string_view name = row.shortName.empty() ? row.longName : row.shortName;
        if (!row.value.empty()) {
            (((session += " [") += name) += ' ') += std::string(row.value) + "]";
            continue;
        }
        for (const std::string_view each : {row.shortName, row.longName})
            if (!each.empty()) (answering += answering.empty() ? "" : " | ") += each;
    }
    return session + " [PORT [RATE]]\n       tidelink " + answering + "\n";
}

std::string usageText() {
    std::string text = usageLines() + kUsageHead;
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

}  // namespace tidelink
