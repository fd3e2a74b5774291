// The hidden temporary files that downloads of runs killed outright (SIGKILL, a power
// cut) left behind: nothing else would ever remove them.
#pragma once

namespace tidelink {

// Removes from the current folder each of this user's `.tidelink-PID-N.part` regular
// files whose process PID is gone on this machine. One of a live process, or of one
// that cannot be told about, is left alone: it may be a download in progress. Each
// folder is looked at once a run, at its first get.
void removeStaleParts();

}  // namespace tidelink
