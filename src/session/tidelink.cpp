#include "session/tidelink.h"

#include "console/printer.h"
#include "console/shown.h"
#include "link/line.h"
#include "link/open_posix.h"
#include "link/reply.h"
#include "session/commands.h"
#include "session/console.h"
#include "session/ends.h"
#include "session/first_contact.h"
#include "session/line_at_prompt.h"
#include "session/local.h"
#include "session/options.h"
#include "session/prompt.h"
#include "trace/trace.h"
#include "transfer/local_file.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <unistd.h>

namespace tidelink {

namespace {

// ---- Start-up ----------------------------------------------------------------------

constexpr const char* kBanner =
    "tidelink : Omnigo/Unix File Transfer Program\n"
    "        Works on the files of an Omnigo handheld over a serial line.\n"
    "        Free software: it keeps no state and writes only the files you get.\n\n"
    "Enter '?' for help.\n\n";

constexpr const char* kStartDirectory = "B:\\geoworks\\document";

// Write errors on a dead line or a closed standard output are reported, not a silent
// death; a download that meets a file-size limit is reported as incomplete instead of
// killing the run.
void ignoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void greet(const CommandLine& args) {
    std::fputs(kBanner, stdout);
    std::printf("Opening %s at %u bps...\n\n", shownLine(args.port).c_str(), args.rate);
    checkStdout();
}

// A reply longer than the reply buffer is shown as far as it fits: standard output stays
// the device's bytes, and standard error says how much of them is missing.
void sayIfCut() {
    if (const std::size_t cut = takeReplyCut(); cut > 0)
        printer().warn(
            formatted("The Omnigo's answer below is longer than tidelink can show: its last %zu %s not "
                      "shown.\n",
                      cut, cut == 1 ? "byte is" : "bytes are"));
}

// Opens the line and brings the device into command mode, in the start folder, whose
// name is then the first prompt.
int openSession(const CommandLine& args, const CommandSource& commands) {
    if (args.trace) {
        refuseTraceOverInput(*args.trace, commands);
        openTrace(*args.trace);
    }
    int port = openOmnigo(args.port, args.rate, {.named = args.portNamed});
    lineRunsAt(args.rate);
    if (args.trace) beginTrace(args.port, args.rate);
    sendCommand(port, code::kEbon);
    readFirstReply(port, buf, args.port, args.rate);
    sendCommand(port, code::kCd, kStartDirectory);
    readReply(port, buf);
    keepPrompt(buf);
    sayIfCut();
    return port;
}

// ---- One command line ----------------------------------------------------------------

// A row short of its arguments sends nothing and names its usage instead. Names go
// closed by "!" or by a zero byte: a "!" inside one closed by "!" would end it early,
// and an ESC in any would start another command, so the device would act on a name
// the user did not give. Such a line sends nothing either. kDone: the row may run.
CommandResult refuseArguments(const ConsoleCommand& command, char* const (&args)[2]) {
    if (command.arguments > 0 && args[command.arguments - 1] == nullptr) {
        std::fputs(usageLine(command).c_str(), stdout);
        return CommandResult::kUsage;
    }
    for (const char* arg : args) {
        if (arg == nullptr) continue;
        if (const char bad = unsendableByte(arg, command.names); bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
            return CommandResult::kRefusedName;
        }
    }
    return CommandResult::kDone;
}

// put's local name is a pattern: each file it matches goes under its own name, and a
// remote name is taken only for a single file. One rule for every match: each is tried
// in turn, one that cannot go (a folder, a name the device would misread or could not
// name again) is said, naming it, and the others still go. Returns false when not
// every match went as asked.
bool putMatches(int port, char* reply, const char* pattern, const char* remote) {
    const std::vector<std::string> files = localMatches(pattern);
    if (remote != nullptr && files.size() > 1) {
        std::printf("A remote name is for one file; '%s' matches %zu.\n", shownLine(pattern).c_str(), files.size());
        return false;
    }
    const bool several = files.size() > 1;
    bool allWent = true;
    for (const std::string& local : files) {
        // The last file's marks stay open for the prompt; those of one before it end
        // their line, so that the next file's line begins on its own.
        if (&local != &files.front()) printer().endLine();
        // A local path is no device name: without a remote name, the file goes under
        // the last component of its path.
        const std::string name = remote != nullptr ? remote : local.substr(local.rfind('/') + 1);
        const std::string shown = printable(local);
        if (char bad = unsendableByte(name, Names::kClosedByZero); bad != 0) {
            printer().show(formatted("'%s' is not sent. %s", shown.c_str(), unsendableLine(bad).c_str()));
            allWent = false;
        } else if (name.find(' ') != std::string::npos) {
            // A local name holds a blank only through a match or a "\\ "; no command
            // could name such a file on the device.
            printer().show(
                formatted("'%s' is not sent: its name holds a blank, and no command could name it on "
                          "the Omnigo. Put it alone, with a pattern that matches only it and a name "
                          "without a blank.\n",
                          shown.c_str()));
            allWent = false;
        } else if (!putFile(port, reply, local.c_str(), name.c_str(), several)) {
            allWent = false;
        }
    }
    return allWent;
}

bool isLocal(Action action) {
    return action == Action::kLocalCd || action == Action::kLocalPwd || action == Action::kLocalList ||
           action == Action::kShell;
}

// Runs a row whose arguments may go. `word` is the command word as typed, `rest` what
// follows the arguments taken.
CommandResult runRow(int port, char* reply, const ConsoleCommand& command, char* const (&args)[2], const char* word,
                     const char* rest) {
    switch (command.action) {
        case Action::kDevice:
            if (command.code == code::kCd || command.code == code::kRd) forgetPrompt();
            if (command.arguments == 0)
                sendCommand(port, command.code);
            else if (command.arguments == 1)
                sendCommand(port, command.code, args[0]);
            else
                sendCommand(port, command.code, args[0], args[1]);
            readReply(port, reply);
            return CommandResult::kDeviceAnswered;
        case Action::kQuit:
            return CommandResult::kQuit;
        case Action::kHelp:
            std::fputs(helpText().c_str(), stdout);
            return CommandResult::kDone;
        case Action::kGet:
            return getFile(port, reply, args[0]) ? CommandResult::kDone : CommandResult::kTransferFailed;
        case Action::kPut:
            return putMatches(port, reply, args[0], args[1]) ? CommandResult::kDone : CommandResult::kTransferFailed;
        case Action::kLocalCd:
            return changeLocalDirectory(args[0] != nullptr ? args[0] : "") ? CommandResult::kDone
                                                                           : CommandResult::kLocalFailed;
        case Action::kLocalPwd:
            return printLocalDirectory() ? CommandResult::kDone : CommandResult::kLocalFailed;
        case Action::kLocalList:
            return runShell(std::string("exec ls ") + rest) ? CommandResult::kDone : CommandResult::kLocalFailed;
        case Action::kShell:  // passed on as typed, the word's case included
            return runShell(std::string(word + command.words[0].size()) + (*rest != '\0' ? " " : "") + rest)
                       ? CommandResult::kDone
                       : CommandResult::kLocalFailed;
        case Action::kUnknown:
            std::puts("Unrecognized command.");
            return CommandResult::kUnknown;
    }
    return CommandResult::kUnknown;
}

// ---- The prompt loop -----------------------------------------------------------------

// A line with a NUL byte in it runs nothing: cut at the NUL, it would be a command
// the user did not write ("del KEEP.TXT\0.bak").
CommandResult refuseLine(int port) {
    std::puts("A line that holds a NUL byte is not run.");
    getCWD(port, buf);
    return CommandResult::kRefusedLine;
}

// Words past what a command takes are ignored, as they always were, but never without
// a word: "del my notes.txt" deletes "my", and the user is told on standard error that
// "notes.txt" went unused. Returns whether the line has such words.
bool saysIgnoredWords(const std::string& line) {
    std::string copy = line;
    const SplitLine split = splitLine(copy.data());
    const std::string_view ignored = ignoredWords(split);
    if (ignored.empty()) return false;
    printer().warn(ignoredWordsLine(split, ignored));
    return true;
}

// A source that takes no line with words it would ignore runs nothing of it; the
// prompt is refreshed as after a usage line.
CommandResult refuseIgnoredWords(int port) {
    getCWD(port, buf);
    return CommandResult::kIgnoredWords;
}

CommandResult runLine(int port, const CommandSource& source, std::string& line) {
    CommandResult result = CommandResult::kDone;
    if (line.find('\0') != std::string::npos)
        result = refuseLine(port);
    else if (saysIgnoredWords(line) && source.refusesIgnoredWords())
        result = refuseIgnoredWords(port);
    else
        result = processCommand(port, line.data(), buf);
    sayIfCut();
    return result;
}

// A line longer than any command is not run: what it would do cannot be told from the
// part of it that was kept.
CommandResult refuseLongLine(int port) {
    printer().warn(formatted("A line longer than %zu bytes is not run.\n", kLineMax));
    getCWD(port, buf);
    return CommandResult::kTooLong;
}

// Runs the commands of `source` until they end, a quit, or a result that the source
// stops at. Returns false when it stopped, or when the commands could not be read
// (memory running out too): the session then ends as at their end, with status 1.
bool runCommands(int port, CommandSource& source) {
    setShellInput(source.readsStandardInput() ? ShellInput::kNull : ShellInput::kConsole);
    try {
        std::string line;
        for (;;) {
            const CommandSource::Next got = source.next(buf, line);
            if (got == CommandSource::Next::kEnd) return true;
            if (got == CommandSource::Next::kFailed) return false;
            const CommandResult result =
                got == CommandSource::Next::kTooLong ? refuseLongLine(port) : runLine(port, source, line);
            checkStdout();
            if (result == CommandResult::kQuit) return true;
            if (!source.goesOn(result, buf)) return false;
        }
    } catch (const std::bad_alloc&) {
        printer().warn("tidelink: out of memory; the session ends.\n");
        return false;
    }
}

}  // namespace

void getCWD(int port, char* reply) {
    std::fflush(stdout);  // whatever was printed before shows while the device answers
    sendCommand(port, code::kCd);
    readReply(port, reply);
    keepPrompt(reply);
}

CommandResult processCommand(int port, char* line, char* reply) {
    CommandResult result = CommandResult::kDone;
    if (const SplitLine split = splitLine(line); split.word != nullptr) {
        const ConsoleCommand& command = *split.command;
        result = refuseArguments(command, split.args);
        if (result == CommandResult::kDone) result = runRow(port, reply, command, split.args, split.word, split.rest);
        // A device command's reply is the next prompt.
        if (result == CommandResult::kQuit || result == CommandResult::kDeviceAnswered) return result;
        // A local command leaves the device where it was: its last prompt stands.
        if (isLocal(command.action) && showKeptPrompt(reply)) return result;
    }
    // Everything else ends here: what was printed stands above the device's current
    // directory, which becomes the next prompt.
    getCWD(port, reply);
    return result;
}

int runTidelink(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");  // the console's encoding, for the line editor
    ignoreWriteSignals();
    unbufferPipedInput();

    const CommandLine args =
        parseCommandLine(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
    if (!args.error.empty()) {
        printer().warn(formatted("tidelink: %s (see --help)\n", args.error.c_str()));
        return 2;
    }
    if (args.action) {
        answer(*args.action);
        checkStdout();
        return stdoutFailed() ? 1 : 0;
    }
    const std::unique_ptr<CommandSource> commands = args.batch ? batchSource(*args.batch) : consoleSource();
    if (commands == nullptr) return 1;

    greet(args);
    // From here on every end of the run is session/ends.h's.
    const SessionEnds ends;
    try {
        const int port = openSession(args, *commands);
        const bool completed = runCommands(port, *commands);
        endNormally(port, buf);
        // A session at the console goes on past a file a get could not save, but its
        // end still says one was lost; a batch run has stopped there unless its line
        // asked to go on.
        const bool lost = !args.batch && fileNotSaved();
        return completed && !lost && !stdoutFailed() && !traceFailed() ? 0 : 1;
    } catch (const Fatal& fatal) {
        return endFatally(fatal);
    }
}

}  // namespace tidelink
