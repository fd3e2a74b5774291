// Where a session's commands come from, and when a run of them stops: the console
// (typed at a terminal, or read from a pipe or file on standard input as if typed),
// or a batch file (-b FILE, "-" for standard input), whose lines are shown after the
// prompt as if typed, comments skipped, and whose run ends at a command whose result
// the batch rule judges a failure, unless its line began with "-". The prompt loop
// reads from a source and hands it each command's result; no other code knows which
// kind of source it is.
#pragma once

#include <memory>
#include <string>

namespace tidelink {

// What came of one console line.
enum class CommandResult {
    kDone,            // a local command, help or an empty line: done
    kDeviceAnswered,  // sent to the device, whose free text answer is the next prompt
    kUsage,           // short of arguments: the usage line was printed, nothing sent
    kRefusedName,     // a name the device would misread: refused, nothing sent
    kRefusedLine,     // the line holds a NUL byte: refused, nothing sent
    kIgnoredWords,    // more words than the command takes, in a source that refuses them: nothing sent
    kTooLong,         // longer than any command: refused whole, nothing sent
    kUnknown,         // no command has this word
    kTransferFailed,  // a get or put did not do all it was asked
    kLocalFailed,     // an lcd, lpwd, lls or "!" that failed, or a shell without a terminal
    kQuit,            // the session is to end
};

// The batch rule: whether a batch run stops at a command with this result. What the
// device answers is free text and never judged; every failure the program can tell
// stops a run.
bool stopsBatch(CommandResult result);

class CommandSource {
public:
    virtual ~CommandSource() = default;

    // What next() came to.
    enum class Next {
        kCommand,  // a command in `line`
        kTooLong,  // a line longer than any command, not kept: it is refused whole
        kEnd,      // the end of the commands
        kFailed,   // the commands could not be read: the source said why, the session ends
    };

    // Shows `prompt` and reads the next command into `line`, without its line end and
    // without a leading "-", which asks that its failure not stop a run. At the end of
    // the commands, or when they cannot be read, `prompt`, the answer to the last one,
    // is shown.
    virtual Next next(const char* prompt, std::string& line) = 0;

    // Whether the run goes on after the command just read came to `result` (never a
    // quit, which ends every run). A source that stops the run shows `answer`, what
    // the command left as the next prompt, and says why on standard error.
    virtual bool goesOn(CommandResult result, const char* answer) = 0;

    // Whether a line with more words than its command takes is refused, unrun, rather
    // than run without them (a script's author meant every word).
    virtual bool refusesIgnoredWords() const = 0;

    // The descriptor the commands are read from.
    virtual int input() const = 0;

    // Whether the commands come from standard input, which a shell command must then
    // leave alone.
    virtual bool readsStandardInput() const = 0;
};

// Throws Fatal when the trace at `tracePath` ("-": standard error) would be written
// onto the file or pipe that `source` reads its commands from: it would empty a
// script, then run the trace's own lines as commands.
void refuseTraceOverInput(const std::string& tracePath, const CommandSource& source);

// The console: every command runs, whatever it came to.
std::unique_ptr<CommandSource> consoleSource();

// The commands of the batch file at `path` ("-": standard input). When it cannot be
// read, says so on standard error and returns nullptr.
std::unique_ptr<CommandSource> batchSource(const std::string& path);

}  // namespace tidelink
