// Files the emulator writes for scripts to read (the line's path, the stats):
// replaced whole, so that a reader never sees one half written.
#pragma once

#include <string>
#include <string_view>

namespace tidelink::sim {

// Writes text beside path and renames it over path. False, with errno set and
// nothing left behind, when it cannot.
bool replaceFile(const std::string& path, std::string_view text);

}  // namespace tidelink::sim
