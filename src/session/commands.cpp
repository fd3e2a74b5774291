#include "session/commands.h"

#include "console/shown.h"
#include "link/reply.h"

#include <cstdio>

namespace tidelink {

namespace {

// In the table kBang goes with the kDevice rows, kZero with GET and PUT, and kHere with rows that
// send no name.
constexpr Names kBang = Names::kClosedByBang;
constexpr Names kZero = Names::kClosedByZero;
constexpr Names kHere = Names::kLocal;
constexpr Completion kNone = Completion::kNothing;
constexpr Completion kFiles = Completion::kLocalFiles;
constexpr Completion kDirs = Completion::kLocalDirectories;

// Compared top to bottom; the help text lists the rows that have a usage, in this order.
// Columns: words, action, device code, arguments, optional arguments, what the names
// may hold, what Tab completes after the word, whether the word may run on ("!ls").
// clang-format off
constexpr ConsoleCommand kCommands[] = {
    {{"?", "HELP"}, Action::kHelp,       {},         0, 0, kHere, kNone,  false, {}, {}},
    {{"LS", "DIR"}, Action::kDevice,     code::kLm,  0, 0, kBang, kNone,  false,
     "ls/dir", "List current directory"},
    {{"CD", {}},    Action::kDevice,     code::kCd,  1, 0, kBang, kNone,  false,
     "cd <dir>", "Change directory to <dir>"},
    {{"FREE", {}},  Action::kDevice,     code::kFs,  0, 0, kBang, kNone,  false,
     "free", "Show free space on current drive"},
    {{"DRIVES", {}}, Action::kDevice,    code::kAd,  0, 0, kBang, kNone,  false,
     "drives", "List available drives"},
    {{"DEL", {}},   Action::kDevice,     code::kRf,  1, 0, kBang, kNone,  false,
     "del <file>", "Delete <file> from Omnigo"},
    {{"REN", {}},   Action::kDevice,     code::kMv,  2, 0, kBang, kNone,  false,
     "ren <from> <to>", "Rename file"},
    {{"COPY", {}},  Action::kDevice,     code::kCp,  2, 0, kBang, kNone,  false,
     "copy <from> <to>", "Copy file"},
    {{"MKDIR", {}}, Action::kDevice,     code::kMd,  1, 0, kBang, kNone,  false,
     "mkdir <name>", "Make directory <name> on Omnigo"},
    {{"RMDIR", {}}, Action::kDevice,     code::kRd,  1, 0, kBang, kNone,  false,
     "rmdir <name>", "Remove directory <name> from Omnigo"},
    {{"GET", {}},   Action::kGet,        {},         1, 0, kZero, kNone,  false,
     "get <file>", "Get <file> from Omnigo"},
    {{"PUT", {}},   Action::kPut,        {},         1, 1, kZero, kFiles, false,
     "put <file> [<rmt>]", "Put <file> onto Omnigo (<rmt> = remote name)"},
    {{"QUIT", {}},  Action::kQuit,       {},         0, 0, kHere, kNone,  false,
     "quit/<CTRL-D>", "Disconnect"},
    {{"LCD", {}},   Action::kLocalCd,    {},         0, 1, kHere, kDirs,  false,
     "lcd [<dir>|-]", "Change local directory to <dir>, home, or back (-)"},
    {{"LPWD", {}},  Action::kLocalPwd,   {},         0, 0, kHere, kNone,  false,
     "lpwd", "Print local working directory"},
    {{"LLS", {}},   Action::kLocalList,  {},         0, 0, kHere, kNone,  false,
     "lls [<ls-args>]", "List local directory"},
    {{"!", {}},     Action::kShell,      {},         0, 0, kHere, kNone,  true,
     "!<command>", "Run <command> in a local shell; ! alone starts one"},
    {{{}, {}},      Action::kUnknown,    {},         0, 0, kHere, kNone,  false, {}, {}},
};
// clang-format on

// The help text's left column is this wide.
constexpr std::size_t kUsageWidth = 20;

// Next blank-separated token, terminated in place; nullptr when none is left. With
// `escapes`, a "\\" and the character after it stay in the token, a blank too.
char* nextToken(char*& cursor, bool escapes) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return nullptr;
    char* token = cursor;
    while (*cursor != '\0' && *cursor != ' ') cursor += escapes && *cursor == '\\' && cursor[1] != '\0' ? 2 : 1;
    if (*cursor == ' ') *cursor++ = '\0';
    return token;
}

// What a row takes, for the line about words it ignored.
const char* argumentsTaken(const ConsoleCommand& command) {
    if (command.arguments == 0) return command.optional == 0 ? "no arguments" : "at most one argument";
    if (command.arguments == 1) return command.optional == 0 ? "one argument" : "one or two arguments";
    return "two arguments";
}

}  // namespace

SplitLine splitLine(char* line) {
    SplitLine split;
    char* cursor = line;
    split.word = nextToken(cursor, false);
    if (split.word == nullptr) return split;
    // A row takes its arguments from the next tokens, the optional ones when they are
    // there.
    split.command = &findCommand(split.word);
    for (std::size_t i = 0; i < split.command->arguments + split.command->optional; ++i)
        split.args[i] = nextToken(cursor, split.command->action == Action::kPut && i == 0);
    split.rest = cursor;
    return split;
}

std::string_view ignoredWords(const SplitLine& split) {
    if (split.word == nullptr) return {};
    switch (split.command->action) {
        case Action::kLocalList:
        case Action::kShell:
        case Action::kUnknown:
            return {};
        default:
            break;
    }
    std::string_view rest = split.rest;
    const std::size_t first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return rest.substr(first, rest.find_last_not_of(' ') + 1 - first);
}

std::string ignoredWordsLine(const SplitLine& split, std::string_view ignored) {
    const ConsoleCommand& command = *split.command;
    const std::string usage = command.usage.empty() ? "" : " (" + std::string(command.usage) + ")";
    return "Ignored '" + printable(ignored) + "': " + printable(split.word) + " takes " + argumentsTaken(command) +
           usage + ".\n";
}

// Includes the catch-all and the empty second words, which a caller walking the rows has to skip.
std::span<const ConsoleCommand> consoleCommands() { return kCommands; }

const ConsoleCommand& findCommand(std::string_view word) {
    const std::string upper = upperCase(word);
    for (const ConsoleCommand& command : kCommands)
        for (std::string_view w : command.words)
            if (!w.empty() && (command.prefix ? upper.starts_with(w) : w == upper)) return command;
    return kCommands[std::size(kCommands) - 1];
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return out;
}

std::string helpText() {
    std::string text;
    for (const ConsoleCommand& command : kCommands) {
        if (command.usage.empty()) continue;
        text += '\t';
        text += command.usage;
        // "cd <dir>" has 8 characters and gets 12 spaces. The test also keeps the unsigned
        // subtraction from wrapping when a usage is wider than the column.
        if (command.usage.size() < kUsageWidth) text.append(kUsageWidth - command.usage.size(), ' ');
        text += "... ";
        text += command.description;
        text += '\n';
    }
    return text;
}

// The rows without a usage take no arguments, so they cannot be short of any.
std::string usageLine(const ConsoleCommand& command) { return "Usage: " + std::string(command.usage) + "\n"; }

char unsendableByte(std::string_view argument, Names names) {
    if (names == Names::kLocal) return 0;
    for (char c : argument)
        if ((c == '!' && names == Names::kClosedByBang) || static_cast<unsigned char>(c) == kEsc) return c;
    return 0;
}

// Any byte but "!" gets the ESC wording, so rule out 0 before calling.
std::string unsendableLine(char byte) {
    return byte == '!' ? "The Omnigo cannot take \"!\" in a name: it ends the name.\n"
                       : "The Omnigo cannot take ESC (0x1B) in a name: it starts a new command.\n";
}

}  // namespace tidelink
