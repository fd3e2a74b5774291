// The console session: the session driver and the command interpreter.
#pragma once

#include "session/command_source.h"

namespace tidelink {

// Runs a whole session as the program does: arguments, banner, opening the line, the
// start-up exchange, the prompt loop over the commands' source and the shut-down.
// Returns the exit status; a Fatal from below is printed on standard error and gives
// status 1.
int runTidelink(int argc, char** argv);

// Runs one console line: device commands, a transfer, a local command or local output.
// `line` is split in place. Returns what came of it; kQuit when the session is to end.
CommandResult processCommand(int port, char* line, char* reply);

// Asks the device for its current directory; the reply becomes the next prompt.
void getCWD(int port, char* reply);

}  // namespace tidelink
