// Line editing through libedit's readline interface (BSD-licensed). The history lives
// in memory for the session only; nothing is written to disk.
#include "session/commands.h"
#include "session/console.h"
#include "transfer/interrupt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>
#include <iterator>
#include <span>
#include <string>
#include <unistd.h>

namespace tidelink {

namespace {

// Command words, lower case, in the table's order.
char* nextWord(const char* text, int state) {
    static std::size_t row = 0;
    static std::size_t column = 0;
    if (state == 0) row = column = 0;
    const std::span<const ConsoleCommand> commands = consoleCommands();
    const std::size_t length = std::strlen(text);
    for (; row < commands.size(); ++row, column = 0) {
        while (column < std::size(commands[row].words)) {
            const std::string_view word = commands[row].words[column++];
            if (word.empty() || word.size() < length || strncasecmp(word.data(), text, length) != 0) continue;
            std::string lower(word);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return strdup(lower.c_str());
        }
    }
    return nullptr;
}

// Local names for `put`, but only those that can be typed as one token: the console
// splits a line at blanks, so a name with a blank in it could not be used as completed.
char* nextLocalName(const char* text, int state) {
    for (char* name = rl_filename_completion_function(text, state); name != nullptr;
         name = rl_filename_completion_function(text, 1)) {
        if (std::strchr(name, ' ') == nullptr) return name;
        std::free(name);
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
    std::string word;
    for (int i = first; line[i] != '\0' && line[i] != ' '; ++i)
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    if (findCommand(word).action == Action::kPut) return rl_completion_matches(text, nextLocalName);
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
