// Reading back a trace that `tidelink --trace FILE` wrote: one item per thing on the
// line, with its way, its decoded view and its bytes in hex. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/files.h"

namespace testkit {

struct TraceItem {
    std::string way;   // "->" to the Omnigo, "<-" from it
    std::string what;  // the decoded view, without how long the item took
    std::string hex;   // its bytes, "1b 45 58"

    bool operator==(const TraceItem&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TraceItem& item) {
    return os << item.way << " " << item.what << " | " << item.hex;
}

// The items of a trace file. Each line of an item starts with its time, which must not
// go back, and its way; its hex stands after "| " in column 61 of the same line, or on
// the lines below it that start with "| " in column 17.
inline std::vector<TraceItem> readTrace(const std::filesystem::path& path) {
    constexpr std::size_t kHexColumn = 60;
    const std::string continued(16, ' ');
    std::vector<TraceItem> items;
    std::ifstream in(path);
    double last = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) continue;
        if (line.starts_with(continued + "| ")) {
            if (items.empty()) break;
            if (!items.back().hex.empty()) items.back().hex += ' ';
            items.back().hex += line.substr(continued.size() + 2);
            continue;
        }
        std::size_t used = 0;
        const double ms = std::stod(line, &used);
        EXPECT_GE(ms, last) << line;
        last = ms;
        TraceItem item {line.substr(used + 1, 2), line.substr(used + 4), ""};
        if (line.size() > kHexColumn + 2 && line.compare(kHexColumn, 2, "| ") == 0) {
            item.hex = line.substr(kHexColumn + 2);
            item.what = line.substr(used + 4, kHexColumn - (used + 4));
        }
        item.what.erase(item.what.find_last_not_of(' ') + 1);
        if (const auto over = item.what.rfind(" (over "); over != std::string::npos && item.what.ends_with(" ms)"))
            item.what.erase(over);
        items.push_back(item);
    }
    return items;
}

}  // namespace testkit
