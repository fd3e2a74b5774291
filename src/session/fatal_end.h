// The one place where a run that met a Fatal ends.
#pragma once

#include "link/fatal.h"

namespace tidelink {

// Ends the run after `fatal`: what standard output holds goes out, the message goes to
// standard error, the trace is closed, and the line gets its settings back where it
// still works. Returns the exit status, 1.
int endFatally(const Fatal& fatal);

}  // namespace tidelink
