/*
 * Fills an empty root folder with a small fixed tree of drives A, B and C. Content is built in
 * memory by generators without outside input, so each run writes the same bytes. Each step reports
 * failure through the shared error string.
 */
#include "demo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device_path.h"

namespace tidelink::sim {
namespace {

bool makeDir(const std::string& path, std::string& error) {
    // A directory that already exists counts as success.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = path + ": " + std::strerror(errno);
    return false;
}

bool makeFile(const std::string& path, const std::string& content, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool good = f != nullptr && std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first in the test so the file is closed even after a short write; it also
    // flushes, so its result matters.
    if (f != nullptr) good = std::fclose(f) == 0 && good;
    if (!good) error = path + ": " + std::strerror(errno);
    return good;
}

std::string letter() {
    std::string text = "Dear Sam,\r\n\r\n";
    const char* line = "The tide comes in twice a day, and so does the mail boat.\r\n";
    while (text.size() + std::strlen(line) < 1480) text += line;
    text += "\r\nYours, Pat\r\n";
    // Always pads: 24 lines bring the text to 1429 bytes, the closing makes 1443, and 57 dots
    // follow.
    text.resize(1500, '.');
    return text;
}

std::string logo() {
    std::string bytes = "BM";
    // i / 256 shifts the pattern per 256-byte block: i = 2 gives 74, i = 258 gives 75.
    for (int i = 2; i < 3000; ++i) bytes += static_cast<char>((i * 37 + i / 256) & 0xFF);
    return bytes;
}

// Big enough to watch go by: 256 KiB take over two minutes at 19,200 bit/s.
std::string chart() {
    std::string bytes = "BM";
    // The seed must not be zero, or every later value would be zero too.
    std::uint32_t x = 2463534242u;  // xorshift32: noisy, like a scanned picture
    while (bytes.size() < 256 * 1024) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
    }
    return bytes;
}

}  // namespace

bool populateDemo(const std::string& root, std::string& error) {
    if (!listFolder(root).empty()) return true;
    const std::string doc = root + "/B/geoworks/document";
    // Parents precede children because mkdir creates one level; && stops at the first failure,
    // leaving earlier entries in place.
    return makeDir(root + "/A", error) &&
           makeFile(root + "/A/README.TXT", "Drive A: of the emulated Omnigo.\r\n", error) &&
           makeDir(root + "/B", error) && makeDir(root + "/B/geoworks", error) && makeDir(doc, error) &&
           makeFile(doc + "/NOTES.TXT", "Buy batteries\r\nCall the harbour office\r\nTide 06:42\r\n", error) &&
           makeFile(doc + "/LETTER.TXT", letter(), error) && makeFile(doc + "/LOGO.BMP", logo(), error) &&
           makeFile(doc + "/CHART.BMP", chart(), error) && makeFile(doc + "/EMPTY.DAT", "", error) &&
           makeDir(doc + "/ARCHIVE", error) && makeFile(doc + "/ARCHIVE/OLD.TXT", "Last year's notes.\r\n", error) &&
           makeDir(root + "/C", error) && makeFile(root + "/C/CONFIG.SYS", "FILES=20\r\nBUFFERS=10\r\n", error) &&
           makeDir(root + "/C/SYSTEM", error) &&
           makeFile(root + "/C/SYSTEM/GEOS.INI", "[system]\r\ndrive = C\r\n", error);
}

}  // namespace tidelink::sim
