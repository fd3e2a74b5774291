// Faults the emulated handheld can inject into transfers. Every decision comes
// from one Prng stream seeded by --seed, drawn in the order the device meets the blocks, so the same seed
// and the same host bytes give the same faults and the same transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "prng.h"

namespace tidelink::sim {

struct Faults {
    std::uint64_t seed = 1;
    std::set<std::uint64_t> rejectBlocks;  // upload blocks (numbered from 1 over the run) rejected once
    double rejectRate = 0;                 // chance that a good upload block is rejected
    double corruptData = 0;                // chance that a sent block has one data byte changed
    double corruptCrc = 0;                 // chance that a sent block carries a wrong CRC word
    double corruptHigh = 0;                // chance that a sent block is damaged where only the CRC's high byte shows
    double corruptReceived = 0;            // chance that a received upload block is damaged before its check
    double stray = 0;                      // chance of 1-3 stray bytes before a sent block

    // Faults of the line rather than of blocks; none draws from the fault stream.
    std::string stale;                         // bytes waiting on the line whenever a host opens it
    std::uint64_t noiseBytes = 0;              // noise bytes (never ";") sent at the host's first byte
    unsigned noiseMs = 0;                      // then noise for this long, a byte every millisecond
    std::optional<std::uint64_t> silentAfter;  // bytes a session sends before the handheld goes silent
};

// Flips one bit of one byte of data (not empty).
void flipOneBit(std::span<std::uint8_t> data, Prng& prng);

// Changes two neighbouring bytes of data (at least two) so that its CRC-16 differs
// from before in the high byte alone: damage that a check of the low byte would miss.
void spoilHighByteOnly(std::span<std::uint8_t> data, Prng& prng);

// A CRC word with its high byte changed and its low byte kept.
std::uint16_t spoilHighByte(std::uint16_t crc, Prng& prng);

}  // namespace tidelink::sim
