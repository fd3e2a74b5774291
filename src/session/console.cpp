#include "session/console.h"

#include "console/printer.h"
#include "console/shown.h"
#include "session/line_at_prompt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <stdio.h>

namespace tidelink {

namespace {

bool failed = false;

// A byte readConsoleLine gave back to standard input waits in stdio, not in the pipe.
bool gaveBack = false;

// The next byte of `in`; from a pipe, once it is there or the line is lost.
int nextByte(std::FILE* in) {
    if (!(in == stdin && std::exchange(gaveBack, false))) awaitPipedByte(in);
    return std::getc(in);
}

}  // namespace

// Standard output is the record a script reads. When it cannot be written (a full
// disk, a reader that went away), the user is told once on standard error; the
// session goes on as usual, the disconnect included, and the exit status then says
// that the record is incomplete.
void checkStdout() {
    if (failed) return;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return;
    const int error = errno;
    failed = true;
    std::string reason = flushed ? "" : std::string(" (") + std::strerror(error) + ")";  // else it came earlier
    printer().warn(
        formatted("tidelink: could not write to standard output%s; what it shows is incomplete, and the "
                  "exit status will be 1.\n",
                  reason.c_str()));
}

bool stdoutFailed() { return failed; }

ConsoleRead readConsoleLine(std::FILE* in, std::string& line) {
    line.clear();
    int c = 0;
    errno = 0;
    while ((c = nextByte(in)) != EOF && c != '\n') {
        if (line.size() == kLineMax) {
            std::ungetc(c, in);
            gaveBack = in == stdin;
            return ConsoleRead::kTooLong;
        }
        line += static_cast<char>(c);
    }
    if (c == EOF && std::ferror(in)) {
        if (errno == 0) errno = EIO;
        return ConsoleRead::kFailed;
    }
    if (c == EOF && line.empty()) return ConsoleRead::kEnd;
    // A script saved with CR LF line ends reads as it was meant: one CR before the LF
    // is part of the line end. A CR anywhere else is a byte of the line.
    if (c == '\n' && line.ends_with('\r')) line.pop_back();
    return ConsoleRead::kLine;
}

ConsoleRead skipLine(std::FILE* in) {
    int c = 0;
    errno = 0;
    while ((c = nextByte(in)) != EOF && c != '\n') {
    }
    if (c == EOF && std::ferror(in)) {
        if (errno == 0) errno = EIO;
        return ConsoleRead::kFailed;
    }
    return ConsoleRead::kLine;
}

ConsoleRead readCommand(const char* prompt, std::string& line) {
    static const bool editing = haveLineEditor() && printer().facts().inOutTerminals;
    const std::string reply = shownReply(prompt);
    if (!editing) {
        std::fputs(reply.c_str(), stdout);
        checkStdout();  // here the reason of a failure is still known
        awaitTypedLine();
        const ConsoleRead got = readConsoleLine(stdin, line);
        if (got != ConsoleRead::kTooLong) return got;
        return skipLine(stdin) == ConsoleRead::kFailed ? ConsoleRead::kFailed : ConsoleRead::kTooLong;
    }
    // A reply may span lines (a listing): what precedes its last line end is shown as
    // it stands, and only the last line becomes the editable prompt.
    const std::size_t lastEnd = reply.rfind('\n');
    const std::string shown = lastEnd != std::string::npos ? reply.substr(0, lastEnd + 1) : std::string();
    const ConsoleRead got = editLine(shown, lastEnd != std::string::npos ? reply.substr(lastEnd + 1) : reply, line);
    return got == ConsoleRead::kLine && line.size() > kLineMax ? ConsoleRead::kTooLong : got;
}

}  // namespace tidelink
