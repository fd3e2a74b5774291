// The console command table: one row per command, in the order the words are
// compared. The rows drive dispatch in processCommand, the help text, the usage line
// printed when arguments are missing, and Tab completion of command words and local
// names.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tidelink {

// What a row does once its arguments are taken.
enum class Action {
    kHelp,       // print the help text
    kDevice,     // send `code` with the arguments, each closed by "!", and read the reply
    kGet,        // download the file named
    kPut,        // upload the local files that match, under the second name when one is given
    kLocalCd,    // change the local directory
    kLocalPwd,   // print the local directory
    kLocalList,  // list local files with ls and the rest of the line
    kShell,      // run the rest of the line in a shell; an interactive one when it is empty
    kQuit,       // end the session
    kUnknown,    // the last row: any other word
};

// How the device reads the arguments of a row: which bytes it would take for
// something other than part of the name.
enum class Names {
    kLocal,         // never sent: any byte
    kClosedByBang,  // closed by "!": neither "!" nor ESC
    kClosedByZero,  // closed by a zero byte (a transfer request): no ESC
};

// What Tab completes after the command word.
enum class Completion {
    kNothing,           // the arguments name things on the device, or nothing
    kLocalFiles,        // local files and folders
    kLocalDirectories,  // local folders only
};

struct ConsoleCommand {
    std::string_view words[2];  // as compared, upper case; the second may be empty
    Action action;
    std::string_view code;         // device command code with its ESC, for kDevice
    std::size_t arguments;         // tokens that must follow the word
    std::size_t optional;          // tokens after those that are taken when present
    Names names;                   // what the arguments may hold
    Completion completion;         // what Tab offers for the arguments
    bool prefix;                   // the word also starts a longer one ("!ls")
    std::string_view usage;        // help line's left column; empty: not in the help text
    std::string_view description;  // help line's right column
};

// Every row, the catch-all last.
std::span<const ConsoleCommand> consoleCommands();

// The row whose word equals `word` in any case of its ASCII letters, or begins it for
// a prefix row, else the catch-all.
const ConsoleCommand& findCommand(std::string_view word);

// `text` with its ASCII letters in upper case, as the rows' words are written; every
// other byte stays as it is, so a word in another script never matches by accident.
std::string upperCase(std::string_view text);

// The help text, one line per row that has a usage, each ended by a line end.
std::string helpText();

// "Usage: cd <dir>\n" for a row short of arguments.
std::string usageLine(const ConsoleCommand& command);

// The first byte of `argument` the device would misread in a name of the kind
// `names` (a "!" ends a name closed by "!", ESC starts a new command in any), or 0
// when there is none.
char unsendableByte(std::string_view argument, Names names);

// One line saying that the device cannot take `byte` in a name.
std::string unsendableLine(char byte);

// A console line split in place: its command word, the row that word names, the
// arguments the row takes (nullptr where the line has none) and what follows them.
// Only the blank separates; in put's local name a "\\" keeps the character after it,
// a blank too, in the name (the pattern reads the escape).
struct SplitLine {
    char* word = nullptr;  // nullptr: the line holds only blanks
    const ConsoleCommand* command = nullptr;
    char* args[2] = {nullptr, nullptr};
    char* rest = nullptr;  // after the arguments taken, the one blank after them skipped
};
SplitLine splitLine(char* line);

// The words after the arguments that a row with a fixed number of them ignores (blanks
// around them taken off), or empty; the rows that take the rest of the line (lls, "!")
// and the catch-all ignore nothing.
std::string_view ignoredWords(const SplitLine& split);

// One line for standard error naming the `ignored` words and what the row takes, the
// command word as typed.
std::string ignoredWordsLine(const SplitLine& split, std::string_view ignored);

}  // namespace tidelink
