// The console command table: one row per command, in the order the words are
// compared. The rows drive dispatch in processCommand, the help text, the usage line
// printed when arguments are missing, and Tab completion of command words.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tidelink {

// What a row does once its arguments are taken.
enum class Action {
    kHelp,     // print the help text
    kDevice,   // send `code` with the arguments, each closed by "!", and read the reply
    kGet,      // download the file named
    kPut,      // upload the local file, under the second name when one is given
    kQuit,     // end the session
    kUnknown,  // the last row: any other word
};

struct ConsoleCommand {
    std::string_view words[2];  // as compared, upper case; the second may be empty
    Action action;
    std::string_view code;         // device command code with its ESC, for kDevice
    std::size_t arguments;         // tokens that must follow the word
    std::string_view usage;        // help line's left column; empty: not in the help text
    std::string_view description;  // help line's right column
};

// Every row, the catch-all last.
std::span<const ConsoleCommand> consoleCommands();

// The row whose word equals `word` (already upper-cased), else the catch-all.
const ConsoleCommand& findCommand(std::string_view word);

// The help text, one line per row that has a usage, each ended by a line end.
std::string helpText();

// "Usage: cd <dir>\n" for a row short of arguments.
std::string usageLine(const ConsoleCommand& command);

// The first byte of `argument` the device would misread in a name closed by "!"
// (the "!" itself ends the name, ESC starts a new command), or 0 when there is none.
char unsendableByte(std::string_view argument);

// One line saying that the device cannot take `byte` in a name.
std::string unsendableLine(char byte);

}  // namespace tidelink
