#include "session/command_source.h"

#include "console/printer.h"
#include "console/shown.h"
#include "link/fatal.h"
#include "session/console.h"
#include "transfer/local_file.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tidelink {

namespace {

// A line that begins with "-" (after blanks) goes on past its own failure. Takes the
// "-" off and says whether there was one.
bool takeDash(std::string& line) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '-') return false;
    line.erase(first, 1);
    return true;
}

// Windows editors begin a text file with a byte-order mark: it is no part of the first
// command.
void takeByteOrderMark(std::string& line) {
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
}

// Why the commands could not be read, and that the session ends.
void sayUnreadable(const char* source, int error) {
    printer().warn(formatted("tidelink: could not read the commands from %s: %s; the session ends.\n", source,
                             std::strerror(error)));
}

class ConsoleSource final : public CommandSource {
public:
    Next next(const char* prompt, std::string& line) override {
        const ConsoleRead got = readCommand(prompt, line);
        const int error = errno;
        checkStdout();
        if (got == ConsoleRead::kFailed) {
            sayUnreadable(::isatty(STDIN_FILENO) != 0 ? "the terminal" : "standard input", error);
            return Next::kFailed;
        }
        if (got == ConsoleRead::kEnd) return Next::kEnd;
        if (got == ConsoleRead::kTooLong) return Next::kTooLong;
        if (first_) takeByteOrderMark(line);
        first_ = false;
        takeDash(line);
        return Next::kCommand;
    }

    bool goesOn(CommandResult, const char*) override { return true; }

    bool refusesIgnoredWords() const override { return false; }

    int input() const override { return STDIN_FILENO; }

    // A pipe or a file: a person types only at a terminal.
    bool readsStandardInput() const override { return ::isatty(STDIN_FILENO) == 0; }

private:
    bool first_ = true;
};

// The first characters of `line` in the locale's encoding, at most `most` bytes of
// them: a cut inside a character would leave a lone byte on the user's terminal. A
// byte that begins no character of the encoding counts as one of its own.
std::string leadingCharacters(const std::string& line, std::size_t most) {
    std::mbstate_t state {};
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t n = std::mbrlen(line.data() + at, line.size() - at, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            state = {};
            n = 1;
        }
        n = std::max<std::size_t>(n, 1);  // a NUL byte
        if (at + n > most) break;
        at += n;
    }
    return line.substr(0, at);
}

// A comment line of a batch file: its first character other than a blank or a tab is
// "#".
bool isComment(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first != std::string::npos && line[first] == '#';
}

// Why a batch run stops at a result, after "stops at line N: ".
const char* stopReason(CommandResult result) {
    switch (result) {
        case CommandResult::kUsage:
            return "the command lacks its arguments";
        case CommandResult::kRefusedName:
            return "a name the Omnigo cannot take";
        case CommandResult::kRefusedLine:
            return "the line holds a NUL byte";
        case CommandResult::kIgnoredWords:
            return "the command has more words than it takes";
        case CommandResult::kTooLong:
            return "the line is longer than any command";
        case CommandResult::kUnknown:
            return "unrecognized command";
        case CommandResult::kTransferFailed:
            return "the transfer did not do all it was asked";
        case CommandResult::kLocalFailed:
            return "the local command failed";
        case CommandResult::kDone:
        case CommandResult::kDeviceAnswered:
        case CommandResult::kQuit:
            break;
    }
    return "";
}

class BatchSource final : public CommandSource {
public:
    BatchSource(std::FILE* file, const std::string& path)
        : file_(file), name_(file == stdin ? "standard input" : "the batch file '" + path + "'") {}
    ~BatchSource() override {
        if (file_ != stdin) std::fclose(file_);
    }
    BatchSource(const BatchSource&) = delete;
    BatchSource& operator=(const BatchSource&) = delete;

    // Each command is shown after the prompt as if it had been typed, the answer to
    // the one before it being that prompt. At the end the last prompt is shown: the
    // last command's answer, or the first prompt for a file without a command. A line
    // too long is shown by its start, and read on to its end only when the run goes
    // on past it: /dev/zero stops at once.
    Next next(const char* prompt, std::string& line) override {
        ConsoleRead got = ConsoleRead::kLine;
        for (;;) {
            got = readConsoleLine(file_, line);
            if (got == ConsoleRead::kFailed) sayUnreadable(name_.c_str(), errno);
            if (got == ConsoleRead::kFailed || got == ConsoleRead::kEnd) {
                showAnswer(prompt);
                return got == ConsoleRead::kEnd ? Next::kEnd : Next::kFailed;
            }
            if (++number_ == 1) takeByteOrderMark(line);
            if (!isComment(line)) break;
            if (got == ConsoleRead::kTooLong && skipLine(file_) == ConsoleRead::kFailed) {
                sayUnreadable(name_.c_str(), errno);
                showAnswer(prompt);
                return Next::kFailed;
            }
        }
        const bool tooLong = got == ConsoleRead::kTooLong;
        const std::string start = leadingCharacters(line, kQuoted) + "...";
        std::fputs(shownReply(prompt).c_str(), stdout);
        const std::string echo = shownLine(tooLong ? start : line);
        std::fwrite(echo.data(), 1, echo.size(), stdout);  // a NUL in it too
        std::putchar('\n');
        checkStdout();
        // For the stop line: as written, short enough for one line, control bytes shown.
        quoted_ = printable(line.size() > kQuoted ? start : line);
        forgiven_ = takeDash(line);
        if (!tooLong) return Next::kCommand;
        if (forgiven_ && skipLine(file_) == ConsoleRead::kFailed) {
            sayUnreadable(name_.c_str(), errno);
            return Next::kFailed;
        }
        return Next::kTooLong;
    }

    bool goesOn(CommandResult result, const char* answer) override {
        if (!stopsBatch(result) || forgiven_) return true;
        showAnswer(answer);
        printer().warn(formatted("tidelink: the batch run stops at line %u (%s): %s.\n", number_, quoted_.c_str(),
                                 stopReason(result)));
        return false;
    }

    bool refusesIgnoredWords() const override { return true; }

    int input() const override { return ::fileno(file_); }

    bool readsStandardInput() const override { return file_ == stdin; }

private:
    static void showAnswer(const char* answer) {
        std::fputs(shownReply(answer).c_str(), stdout);
        checkStdout();
    }

    static constexpr std::size_t kQuoted = 60;

    std::FILE* file_;
    std::string name_;       // for a read error: "standard input" or the file
    std::string quoted_;     // the line read last, for the stop line
    unsigned number_ = 0;    // of the line read last, comments counted
    bool forgiven_ = false;  // that line began with "-"
};

}  // namespace

bool stopsBatch(CommandResult result) {
    return result != CommandResult::kDone && result != CommandResult::kDeviceAnswered && result != CommandResult::kQuit;
}

void refuseTraceOverInput(const std::string& tracePath, const CommandSource& source) {
    struct stat in {};
    struct stat trace {};
    if (::fstat(source.input(), &in) != 0 || !(S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode))) return;
    const bool toStderr = tracePath == "-";
    if ((toStderr ? ::fstat(STDERR_FILENO, &trace) : ::stat(tracePath.c_str(), &trace)) != 0) return;
    if (trace.st_dev != in.st_dev || trace.st_ino != in.st_ino) return;
    const std::string shown = toStderr ? "'-' (standard error)" : "'" + tracePath + "'";
    throw Fatal("Couldn't make the trace file " + shown +
                ": it is where the commands are read from, which the trace would replace\n");
}

std::unique_ptr<CommandSource> consoleSource() { return std::make_unique<ConsoleSource>(); }

std::unique_ptr<CommandSource> batchSource(const std::string& path) {
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "re");
    struct stat st {};
    if (file != nullptr && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);  // a folder opens, and fails only at the first read
        file = nullptr;
        errno = EISDIR;
    }
    if (file == nullptr) {
        const int error = errno;
        printer().warn(
            formatted("tidelink: cannot read the batch file '%s': %s\n", path.c_str(), std::strerror(error)));
        return nullptr;
    }
    return std::make_unique<BatchSource>(file, path);
}

}  // namespace tidelink
