// The console session: the session driver and the command interpreter.
#pragma once

namespace tidelink {

// Runs a whole session as the program does: banner, arguments, opening the line, the
// start-up exchange, the prompt loop and the shut-down. Returns the exit status; a
// Fatal from below is printed on standard error and gives status 1.
int runTidelink(int argc, char** argv);

// Runs one console line: device commands, a transfer, a local command or local output.
// `line` is split in place. Returns `line`, or
// nullptr when the session is to end. When a get or put did not do what was asked,
// `*failed` is set (if given).
char* processCommand(int port, char* line, char* reply, bool* failed = nullptr);

// Asks the device for its current directory; the reply becomes the next prompt.
void getCWD(int port, char* reply);

}  // namespace tidelink
