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

// Prints `prompt` and reads one line of any length into `line`, without its line end
// (LF, or CR LF). A last line without a line end is still returned. Returns false at end of input
// when no character of a new line was read.
bool readCommand(const char* prompt, std::string& line);

// The plain reader: one line of any length from `in`, without its LF or CR LF.
bool readConsoleLine(std::FILE* in, std::string& line);

// Flushes standard output; the first time a write to it has failed, says so on
// standard error.
void checkStdout();
// Whether a write to standard output has failed in this run.
bool stdoutFailed();

// Line-editor piece, one file per build: whether one is built in, and reading a line
// with it. `shown` is printed as it stands; `editPrompt` is the editable prompt line.
bool haveLineEditor();
bool editLine(const std::string& shown, const std::string& editPrompt, std::string& line);

}  // namespace tidelink
