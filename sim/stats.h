// The emulator's counters, and the "name value" file they are written to with
// --stats. One table of names and members serves both directions: formatStats
// walks it to write the file, parseStats to read it back, so a test or the soak
// that reads the file can never disagree with the emulator about a name.
//
// Header-only, so that tests and tools read the file without linking the
// emulator.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tidelink::sim {

struct Stats {
    std::uint64_t blocksSent = 0;           // block frames sent, resends included
    std::uint64_t blocksReceived = 0;       // block frames received, rejected ones included
    std::uint64_t rejectsSent = 0;          // reject verdicts sent for received blocks
    std::uint64_t rejectsReceived = 0;      // reject verdicts received for sent blocks
    std::uint64_t dataCorruptions = 0;      // sent blocks with a changed data byte
    std::uint64_t crcCorruptions = 0;       // sent blocks with a wrong CRC word
    std::uint64_t highCorruptions = 0;      // sent blocks damaged where only the CRC's high byte shows
    std::uint64_t strayBytes = 0;           // stray bytes sent before blocks
    std::uint64_t receivedCorruptions = 0;  // upload blocks damaged as received, before their check
    std::uint64_t rejectsInjected = 0;      // good upload blocks rejected by --reject-blocks or --reject-rate
    std::uint64_t filesSent = 0;            // downloads completed, end answer read
    std::uint64_t filesSentShort = 0;       // downloads whose file shrank while it went (nonzero end word)
    std::uint64_t filesReceived = 0;        // uploads stored
    std::uint64_t storesFailed = 0;         // uploads the device could not store: no room, a write error
    std::uint64_t excessBytes = 0;          // upload data beyond the announced size, not stored
    std::uint64_t strayReceived = 0;        // host bytes where a block start was due (each rejected)
    std::uint64_t skippedBytes = 0;         // bytes outside any valid command
    std::uint64_t protocolErrors = 0;       // host steps out of order (also reported on stderr)

    bool operator==(const Stats&) const = default;
};

struct StatField {
    std::string_view name;  // as in the file
    std::uint64_t Stats::*member;
};

// Every counter, in the order of the file.
inline constexpr StatField kStatFields[] = {
    {"blocks_sent", &Stats::blocksSent},
    {"blocks_received", &Stats::blocksReceived},
    {"rejects_sent", &Stats::rejectsSent},
    {"rejects_received", &Stats::rejectsReceived},
    {"data_corruptions", &Stats::dataCorruptions},
    {"crc_corruptions", &Stats::crcCorruptions},
    {"high_corruptions", &Stats::highCorruptions},
    {"stray_bytes", &Stats::strayBytes},
    {"received_corruptions", &Stats::receivedCorruptions},
    {"rejects_injected", &Stats::rejectsInjected},
    {"files_sent", &Stats::filesSent},
    {"files_sent_short", &Stats::filesSentShort},
    {"files_received", &Stats::filesReceived},
    {"stores_failed", &Stats::storesFailed},
    {"excess_bytes", &Stats::excessBytes},
    {"stray_received", &Stats::strayReceived},
    {"skipped_bytes", &Stats::skippedBytes},
    {"protocol_errors", &Stats::protocolErrors},
};

static_assert(std::size(kStatFields) <= 64, "parseStats keeps one bit per row");

// "name value" lines, one per counter, in the table's order.
inline std::string formatStats(const Stats& stats) {
    std::string out;
    for (const StatField& field : kStatFields) {
        out.append(field.name);
        out += ' ';
        out += std::to_string(stats.*field.member);
        out += '\n';
    }
    return out;
}

// The counters of a stats file's text; nothing when a line is not a known name,
// one blank and a decimal number, or a name comes twice.
inline std::optional<Stats> parseStats(std::string_view text) {
    Stats stats;
    std::uint64_t seen = 0;  // one bit per row of the table
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // a file cut short
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || blank + 1 == line.size()) return std::nullopt;
        const std::string_view name = line.substr(0, blank);
        std::uint64_t value = 0;
        for (char c : line.substr(blank + 1)) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        std::size_t row = 0;
        while (row < std::size(kStatFields) && kStatFields[row].name != name) ++row;
        if (row == std::size(kStatFields) || (seen & (1ull << row)) != 0) return std::nullopt;
        seen |= 1ull << row;
        stats.*kStatFields[row].member = value;
    }
    return stats;
}

// The counters in the stats file at path; nothing when it cannot be read or
// is not one.
inline std::optional<Stats> readStats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseStats(text);
}

}  // namespace tidelink::sim
