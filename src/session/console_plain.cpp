// Built without a line editor: lines are always read plainly.
#include "session/console.h"

#include "console/printer.h"

namespace tidelink {

bool haveLineEditor() { return false; }

ConsoleRead editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    printer().show(shown + editPrompt);
    return readConsoleLine(stdin, line);
}

}  // namespace tidelink
