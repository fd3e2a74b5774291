// Built without a line editor: lines are always read plainly.
#include "session/console.h"

namespace tidelink {

bool haveLineEditor() { return false; }

bool editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    std::fputs(shown.c_str(), stdout);
    std::fputs(editPrompt.c_str(), stdout);
    std::fflush(stdout);
    return readConsoleLine(stdin, line);
}

}  // namespace tidelink
