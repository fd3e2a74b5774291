// While the program waits at the prompt for what a person types, it watches the line
// as well: an adapter pulled out, or a far end that closes, ends the run at once with
// the lost line's message, rather than when the next command is typed and meets it.
// The waits for a typed key (console_edit.cpp) and a typed line (console.cpp) ask here;
// commands from a pipe are watched the same way, a batch file's are there at once.
#pragma once

#include <cstdio>
#include <poll.h>

namespace tidelink {

// The entry a wait on standard input adds to its poll for the line openOmnigo set up:
// no events, so that only a hang-up or an error wakes it. Its fd is -1 when no line is
// open, which poll passes over.
pollfd lineAtPrompt();

// Whether `polled` (the entry after the poll) tells of a line that is gone; kept for
// endIfLineLost. A wait inside the line editor returns through it first, so that the
// editor puts the terminal back.
bool lineLostAt(const pollfd& polled);

// Throws the lost line's Fatal, which names the port when it was unplugged, once a wait
// found the line gone.
void endIfLineLost();

// Standard input from a pipe is read without stdio's buffer, so that a line read
// leaves nothing behind that a wait on the descriptor would not see: a byte a read,
// which costs little for lines of commands. Call before anything reads it.
void unbufferPipedInput();

// For the plain reader, before each byte of a line from `in`: when that is standard
// input from a pipe, waits as awaitTypedLine does, so that half a line in the pipe, its
// rest not yet written, does not hide a lost line. Returns at once otherwise (a
// terminal hands over whole lines, a file has its bytes there).
void awaitPipedByte(std::FILE* in);

// For the plain reader: when standard input is a terminal or a pipe, waits until it has
// input or the line is lost (which ends the run). Returns at once otherwise.
void awaitTypedLine();

}  // namespace tidelink
