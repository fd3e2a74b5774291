// The hidden temporary files that downloads of runs killed outright (SIGKILL, a power
// cut) left behind: nothing else would ever remove them.
#pragma once

#include <string>

namespace tidelink {

// The hidden temporary file's name for this run's download number `serial`:
// `.tidelink-HOST-PID-N.part`, so that whose it is can be told on a folder that
// several machines share (HOST made safe for a file name).
std::string partName(unsigned serial);

// Removes from the current folder each of this user's `.tidelink-HOST-PID-N.part`
// regular files of this machine whose process PID is gone. One of a live process, or of
// one that cannot be told about, is left alone: it may be a download in progress. So
// is one of another host (its process cannot be asked about from here) and one of
// any other shape. Each folder is looked at once a run, at its first get.
void removeStaleParts();

}  // namespace tidelink
