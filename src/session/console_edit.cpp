// Line editing through libedit's readline interface (BSD-licensed). The history lives
// in memory for the session only; nothing is written to disk.
#include "session/console.h"

#include "transfer/interrupt.h"

#include <cstdlib>
#include <cstring>
#include <editline/readline.h>
#include <iterator>
#include <unistd.h>

namespace tidelink {

namespace {

constexpr const char* kWords[] = {"?",   "help", "ls",    "dir",   "cd",  "free", "drives", "del",
                                  "ren", "copy", "mkdir", "rmdir", "get", "put",  "quit"};

char* nextWord(const char* text, int state) {
    static std::size_t index = 0;
    if (state == 0) index = 0;
    const std::size_t length = std::strlen(text);
    while (index < std::size(kWords)) {
        const char* word = kWords[index++];
        if (strncasecmp(word, text, length) == 0) return strdup(word);
    }
    return nullptr;
}

// Command words at the start of the line; local file names after `put`. Nothing else
// is completed: the other arguments name things on the device.
char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1;
    const char* line = rl_line_buffer;
    int first = 0;
    while (first < start && line[first] == ' ') ++first;
    if (first == start) return rl_completion_matches(text, nextWord);
    int wordEnd = first;
    while (line[wordEnd] != '\0' && line[wordEnd] != ' ') ++wordEnd;
    if (wordEnd - first == 3 && strncasecmp(line + first, "put", 3) == 0)
        return rl_completion_matches(text, rl_filename_completion_function);
    return nullptr;
}

}  // namespace

bool haveLineEditor() { return true; }

bool editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    static bool ready = false;
    if (!ready) {
        rl_readline_name = "tidelink";
        rl_attempted_completion_function = complete;
        rl_basic_word_break_characters = " ";
        ready = true;
    }
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
    char* text = nullptr;
    {
        // The editor puts the terminal in a mode of its own; a signal that ends the run
        // at the prompt must leave it as it was before, not as the editor's idea of
        // cooked.
        InterruptCleanup cleanup(STDIN_FILENO);
        text = readline(editPrompt.c_str());
    }
    if (text == nullptr) return false;
    line = text;
    std::free(text);
    if (line.find_first_not_of(' ') != std::string::npos) add_history(line.c_str());
    return true;
}

}  // namespace tidelink
