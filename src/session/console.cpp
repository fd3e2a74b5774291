#include "session/console.h"

#include <cstdlib>
#include <cstring>
#include <stdio.h>
#include <unistd.h>

namespace tidelink {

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
    if (n > 0 && text[n - 1] == '\n') --n;
    line.assign(text, n);
    std::free(text);
    return true;
}

bool readCommand(const char* prompt, std::string& line) {
    static const bool editing = haveLineEditor() && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    if (!editing) {
        std::printf("%s", prompt);
        std::fflush(stdout);
        return readConsoleLine(stdin, line);
    }
    // A reply may span lines (a listing): what precedes its last line end is shown as
    // it stands, and only the last line becomes the editable prompt.
    const char* lastEnd = std::strrchr(prompt, '\n');
    std::string shown = lastEnd != nullptr ? std::string(prompt, lastEnd + 1) : std::string();
    return editLine(shown, lastEnd != nullptr ? lastEnd + 1 : prompt, line);
}

}  // namespace tidelink
