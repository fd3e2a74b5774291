// File transfer: the wire encodings, the CRC-16 and the block framing, and the
// download (`getFile`) and upload (`putFile`) built on them. The local files they store
// into and read from are transfer/local_file.h's.
//
// A file body is its size (a little-endian double word), blocks of at most 1024 data
// bytes, each 0x01, the data with 0x01..0x03 escaped as 0x03 followed by the byte + 3,
// 0x02 and the CRC-16/XMODEM word of the unescaped data, answered by the receiver with
// 0xFF (accept) or 0x01 (reject: send it again); then the end-of-transfer word 0x0000
// and the receiver's end answer (the bytes in link/device_commands.h). A block, a word
// or an answer goes to the line whole, in one write; bytes come from what the line layer
// read (link/line.h), one at a time.
#pragma once

#include "link/device_commands.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tidelink {

// Wire primitives: a byte taken from the line layer per read; a value in one write;
// words little-endian. Reads throw
// Fatal on a dead line.
int readByte(int port);
std::uint16_t readWord(int port);
std::uint32_t readDWord(int port);
void writeByte(int port, unsigned value);
void writeWord(int port, std::uint16_t value);
void writeDWord(int port, std::uint32_t value);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected, no final XOR.
extern const std::array<std::uint16_t, 256> crcTable;
std::uint16_t incCRC(std::uint16_t crc, unsigned data);
std::uint16_t calcCRC(const unsigned char* data, int count, std::uint16_t crc);

// Downloads every file the device sends for `name` into the current directory, each
// under the last component of the name the device gives it. A file that cannot be
// kept is received all the same and discarded, so that the device goes on to the next.
// Ends with EBON, the reply in `reply`. Returns whether at least one file came and
// every one was kept. Throws Fatal when the line dies.
bool getFile(int port, char* reply, const char* name);

// Uploads the local regular file `local` as `remote`. Returns whether the whole file
// went and the device took it. `named`: a refusal by the device names the file, which
// is one of several. Throws Fatal on a verdict that is neither accept nor reject, or
// when the line dies.
bool putFile(int port, char* reply, const char* local, const char* remote, bool named = false);

}  // namespace tidelink
