#include "session/commands.h"

#include "link/reply.h"

#include <cstdio>

namespace tidelink {

namespace {

// Compared top to bottom; the help text lists the rows that have a usage, in this order.
constexpr ConsoleCommand kCommands[] = {
    {{"?", "HELP"}, Action::kHelp, {}, 0, {}, {}},
    {{"LS", "DIR"}, Action::kDevice, code::kLm, 0, "ls/dir", "List current directory"},
    {{"CD", {}}, Action::kDevice, code::kCd, 1, "cd <dir>", "Change directory to <dir>"},
    {{"FREE", {}}, Action::kDevice, code::kFs, 0, "free", "Show free space on current drive"},
    {{"DRIVES", {}}, Action::kDevice, code::kAd, 0, "drives", "List available drives"},
    {{"DEL", {}}, Action::kDevice, code::kRf, 1, "del <file>", "Delete <file> from Omnigo"},
    {{"REN", {}}, Action::kDevice, code::kMv, 2, "ren <from> <to>", "Rename file"},
    {{"COPY", {}}, Action::kDevice, code::kCp, 2, "copy <from> <to>", "Copy file"},
    {{"MKDIR", {}}, Action::kDevice, code::kMd, 1, "mkdir <name>", "Make directory <name> on Omnigo"},
    {{"RMDIR", {}}, Action::kDevice, code::kRd, 1, "rmdir <name>", "Remove directory <name> from Omnigo"},
    {{"GET", {}}, Action::kGet, {}, 1, "get <file>", "Get <file> from Omnigo"},
    {{"PUT", {}}, Action::kPut, {}, 1, "put <file> [<rmt>]", "Put <file> onto Omnigo (<rmt> = remote name)"},
    {{"QUIT", {}}, Action::kQuit, {}, 0, "quit/<CTRL-D>", "Disconnect"},
    {{{}, {}}, Action::kUnknown, {}, 0, {}, {}},
};

// The help text's left column is this wide.
constexpr std::size_t kUsageWidth = 20;

}  // namespace

std::span<const ConsoleCommand> consoleCommands() { return kCommands; }

const ConsoleCommand& findCommand(std::string_view word) {
    for (const ConsoleCommand& command : kCommands)
        for (std::string_view w : command.words)
            if (!w.empty() && w == word) return command;
    return kCommands[std::size(kCommands) - 1];
}

std::string helpText() {
    std::string text;
    for (const ConsoleCommand& command : kCommands) {
        if (command.usage.empty()) continue;
        text += '\t';
        text += command.usage;
        if (command.usage.size() < kUsageWidth) text.append(kUsageWidth - command.usage.size(), ' ');
        text += "... ";
        text += command.description;
        text += '\n';
    }
    return text;
}

std::string usageLine(const ConsoleCommand& command) { return "Usage: " + std::string(command.usage) + "\n"; }

char unsendableByte(std::string_view argument) {
    for (char c : argument)
        if (c == '!' || c == '\033') return c;
    return 0;
}

std::string unsendableLine(char byte) {
    return byte == '!' ? "The Omnigo cannot take \"!\" in a name: it ends the name.\n"
                       : "The Omnigo cannot take ESC (0x1B) in a name: it starts a new command.\n";
}

}  // namespace tidelink
