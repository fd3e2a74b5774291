// The console side of a session: showing the prompt and reading one command line.
//
// When standard input and output are both terminals and the program was built with
// a line editor, lines are edited with arrow keys, a history kept in memory for the
// session only, and Tab completion of command words, of local names for `put` and of
// local folders for `lcd`. Otherwise (scripts, pipes) the prompt is printed as it
// stands and a plain line is read, so a scripted session's output is the same byte
// for byte either way.
#pragma once

#include <cstdio>
#include <string>

namespace tidelink {

// The longest command line taken, in bytes, far above any name the device takes; a
// longer one is refused whole and read no further than this into memory.
constexpr std::size_t kLineMax = 65536;

// What reading one command line came to.
enum class ConsoleRead {
    kLine,     // a line, in `line`
    kEnd,      // the end of input, before any byte of a new line
    kTooLong,  // longer than kLineMax: `line` holds its first kLineMax bytes
    kFailed,   // the input could not be read: errno says why
};

// Prints `prompt` and reads one line into `line`, without its line end (LF, or CR LF).
// A last line without a line end is still returned. A line too long is read to its
// end and dropped, in constant memory.
ConsoleRead readCommand(const char* prompt, std::string& line);

// The plain reader: one line from `in`, without its LF or CR LF. Of a line too long,
// the rest is left to skipLine.
ConsoleRead readConsoleLine(std::FILE* in, std::string& line);

// Reads and drops `in` to the end of the line under way: kLine once a line end or
// the end of input came, kFailed on a read error.
ConsoleRead skipLine(std::FILE* in);

// Flushes standard output; the first time a write to it has failed, says so on
// standard error.
void checkStdout();
// Whether a write to standard output has failed in this run.
bool stdoutFailed();

// Line-editor piece, one file per build: whether one is built in, and reading a line
// with it. `shown` is printed as it stands; `editPrompt` is the editable prompt line.
bool haveLineEditor();
ConsoleRead editLine(const std::string& shown, const std::string& editPrompt, std::string& line);

}  // namespace tidelink
