/*
 * Gives tests a throwaway folder, whole-file access and readable byte dumps. Setting up a folder
 * or writing a file throws on failure, whereas listing, reading and cleaning up report nothing, so
 * a caller can't tell an unreadable file from an empty one. The dump functions build on each
 * other, from hex digits to rows to a text with the length.
 */
#include "testkit/files.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp needs the six trailing X and overwrites them in this buffer, so `pattern` holds the
    // real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tidelink-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (kept_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// before_ is initialised ahead of the body, so it records the old folder before the change.
ScratchDir::Entered::Entered(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }

ScratchDir::Entered::~Entered() {
    std::error_code ignored;
    fs::current_path(before_, ignored);
}

// Qualified because the member's own name hides the free function here.
std::vector<std::string> ScratchDir::entries() const { return testkit::entries(path_); }

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened gives no names; an error on the way ends the loop with those
    // found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte such as 0xff could be negative, and the shift would index before
        // the digits.
        const auto b = static_cast<unsigned char>(c);
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string hexDump(std::string_view bytes) {
    std::ostringstream out;
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        const std::string_view part = bytes.substr(row, 16);
        std::string text;
        for (const char c : part) {
            const auto b = static_cast<unsigned char>(c);
            text += (b >= 0x20 && b < 0x7f) ? c : '.';
        }
        char offset[32];
        std::snprintf(offset, sizeof offset, "%06zx  ", row);
        std::string digits = hex(part);
        // Sixteen bytes take 47 characters: 32 digits and 15 blanks. A shorter row is padded to
        // that, so the text column stays aligned.
        digits.resize(16 * 3 - 1, ' ');
        out << offset << digits << "  |" << text << "|\n";
    }
    if (bytes.empty()) out << "(nothing)\n";
    return out.str();
}

std::string describe(std::string_view bytes) { return std::to_string(bytes.size()) + " bytes:\n" + hexDump(bytes); }

}  // namespace testkit
