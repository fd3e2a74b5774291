// Where a session's commands come from, and when a run of them stops: the console
// (typed at a terminal, or read from a pipe or file on standard input as if typed),
// or a batch file (-b FILE, "-" for standard input), whose lines are shown after the
// prompt as if typed, comments skipped, and whose run ends at a command whose result
// the batch rules judge a failure. The prompt loop reads from a source and hands it
// each command's result; no other code knows which kind of source it is.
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
    kUnknown,         // no command has this word
    kTransferFailed,  // a get or put did not do all it was asked
    kQuit,            // the session is to end
};

// The batch rule: whether a batch run stops at a command with this result.
bool stopsBatch(CommandResult result);

class CommandSource {
public:
    virtual ~CommandSource() = default;

    // Shows `prompt` and reads the next command into `line`, without its line end.
    // Returns false at the end of the commands.
    virtual bool next(const char* prompt, std::string& line) = 0;

    // Whether the run goes on after the command just read came to `result` (never a
    // quit, which ends every run). A source that stops the run says why on standard
    // error.
    virtual bool goesOn(CommandResult result) = 0;
};

// The console: every command runs, whatever it came to.
std::unique_ptr<CommandSource> consoleSource();

// The commands of the batch file at `path` ("-": standard input). When it cannot be
// read, says so on standard error and returns nullptr.
std::unique_ptr<CommandSource> batchSource(const std::string& path);

}  // namespace tidelink
