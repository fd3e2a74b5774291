// Why a local file could not be opened for an upload, told to the user.
#pragma once

namespace tidelink {

// Prints on standard error, after flushing standard output, why `path` cannot be sent:
// the system's reason for `error` (the errno of the open that failed), or the kind of
// file it is when it opened but is no regular file. Always printed: it is the one
// explanation of the "Could not open" line on standard output.
void explainUnopened(const char* path, int error);

}  // namespace tidelink
