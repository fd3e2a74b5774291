// Bytes as a person is shown them. A name, a prompt or a reply is bytes, and what goes
// to the device or to a script is those bytes; only what is drawn on a screen is made
// safe there, so that it names the file exactly and sends the terminal no control.
//
// Every message on standard error is shown through shownText (the printer does it),
// and so is every line the program writes on standard output when that is a terminal.
// On a pipe or a file standard output keeps its bytes, only control bytes in names
// being escaped, as scripts have always read them.
#pragma once

#include <string>
#include <string_view>

namespace tidelink {

// `text` with each byte that is no printable character in the locale's encoding (a byte
// of an invalid or cut sequence, a C0 or C1 control, DEL) as \xnn, but the bytes in
// `kept` (a line end, for a whole message), which stay as they are.
std::string shownText(std::string_view text, std::string_view kept = "");

// A name for a message: shownText of it when standard output is a terminal, else each
// control byte (C0, DEL) as \xnn and every other byte as it is. A message on standard
// error is made wholly safe by the printer, whatever the form of its names.
std::string printable(std::string_view name);

// A line of the program's own for standard output (a batch command echoed): shownText
// of it at a terminal, its bytes as they are on a pipe or a file.
std::string shownLine(std::string_view line);

// A device reply (a prompt, a listing) for standard output: byte for byte on a pipe or
// a file; at a terminal every control byte but a line end, carriage return, tab and
// backspace (ESC, the other C0 bytes, DEL, and C1 controls) as \xnn, so that a name on
// the device cannot clear the screen or move the cursor.
std::string shownReply(std::string_view reply);

}  // namespace tidelink
