#include "session/console.h"

#include "console/printer.h"
#include "session/line_at_prompt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdio.h>

namespace tidelink {

namespace {

bool failed = false;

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

bool readConsoleLine(std::FILE* in, std::string& line) {
    char* text = nullptr;
    std::size_t capacity = 0;
    ssize_t got = ::getline(&text, &capacity, in);
    if (got < 0) {
        std::free(text);
        line.clear();
        return false;
    }
    std::size_t n = static_cast<std::size_t>(got);
    // A script saved with CR LF line ends reads as it was meant: one CR before the LF
    // is part of the line end. A CR anywhere else is a byte of the line.
    if (n > 0 && text[n - 1] == '\n') {
        --n;
        if (n > 0 && text[n - 1] == '\r') --n;
    }
    line.assign(text, n);
    std::free(text);
    return true;
}

bool readCommand(const char* prompt, std::string& line) {
    static const bool editing = haveLineEditor() && printer().facts().inOutTerminals;
    if (!editing) {
        std::printf("%s", prompt);
        checkStdout();  // here the reason of a failure is still known
        awaitTypedLine();
        return readConsoleLine(stdin, line);
    }
    // A reply may span lines (a listing): what precedes its last line end is shown as
    // it stands, and only the last line becomes the editable prompt.
    const char* lastEnd = std::strrchr(prompt, '\n');
    std::string shown = lastEnd != nullptr ? std::string(prompt, lastEnd + 1) : std::string();
    return editLine(shown, lastEnd != nullptr ? lastEnd + 1 : prompt, line);
}

}  // namespace tidelink
