// The fuzz build's serial line: memory in place of a port.
//
// The fuzz targets link this file instead of the program's line (link/line.cpp), so the
// code under test reads the device's bytes straight from the fuzzer's input and its
// writes are kept in a buffer: no thread, no socket and no system call per byte. Past
// the last device byte the line behaves as one whose other end has closed: the read
// throws the same tidelink::Fatal that the real line gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidelink::fuzz {

// The port number the code under test is handed; a read or write on any other is a
// fault of the harness or of the code.
inline constexpr int kMemoryPort = 1000;

// What reading past the device's last byte throws, as the program's line does when
// the other end has closed it (the line's own text; the models predict it from here).
inline constexpr std::string_view kLineClosed =
    "\nThe connection to the Omnigo was lost (read: the other end closed the line).\n";

// Starts a conversation: the device sends `device`, which must outlive it, then hangs
// up. What the host wrote before is forgotten.
void openMemoryLine(std::string_view device);

// Everything the host wrote since the line was opened.
std::string& hostWritten();

// How many of the device's bytes the host has read.
std::size_t deviceBytesRead();

}  // namespace tidelink::fuzz
