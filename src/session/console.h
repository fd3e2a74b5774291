// The console side of a session: reading one command line at a time.
#pragma once

#include <cstdio>
#include <string>

namespace tidelink {

// Reads one line of any length from `in` into `line`, without its line end. A last
// line without a line end is still returned. Returns false at end of input when no
// character of a new line was read.
bool readConsoleLine(std::FILE* in, std::string& line);

}  // namespace tidelink
