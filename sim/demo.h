// The demo file system that --demo puts into an empty served root.
//
//   A:\README.TXT
//   B:\geoworks\document\NOTES.TXT     short text, CR LF line ends
//   B:\geoworks\document\LETTER.TXT    text of two blocks (1,500 bytes)
//   B:\geoworks\document\LOGO.BMP      3,000 bytes of every byte value
//   B:\geoworks\document\CHART.BMP     256 KiB, to watch a long transfer
//   B:\geoworks\document\EMPTY.DAT     0 bytes
//   B:\geoworks\document\ARCHIVE\OLD.TXT
//   C:\CONFIG.SYS
//   C:\SYSTEM\GEOS.INI
#pragma once

#include <string>

namespace tidelink::sim {

// Fills root (which must exist) with the demo tree if it holds nothing yet.
// Returns false with error set when a file cannot be written; leaves a
// non-empty root alone and returns true.
bool populateDemo(const std::string& root, std::string& error);

}  // namespace tidelink::sim
