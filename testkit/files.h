// Scratch folders, whole-file reads and writes, and byte strings written out for people:
// what every test and benchmark needs around the program it runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// A fresh folder under the system's temporary folder ($TMPDIR or /tmp), removed with
// everything in it unless keep() was called. Throws std::runtime_error when it cannot
// be made.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Names of the entries, sorted.
    std::vector<std::string> entries() const;
    // Leaves the folder behind, for a look after a failure.
    void keep() { kept_ = true; }

    // The folder as the current one of this process, for code under test that works in
    // the current folder, until the guard goes; then the one before is current again.
    class Entered {
    public:
        explicit Entered(const std::filesystem::path& folder);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        std::filesystem::path before_;
    };
    [[nodiscard]] Entered enter() const { return Entered(path_); }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Names of the entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> entries(const std::filesystem::path& folder);

// The whole file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Creates or replaces the file; throws std::runtime_error when that fails.
void writeFile(const std::filesystem::path& path, std::string_view content);

// "06 ff 00": each byte in two hex digits, one blank between them.
std::string hex(std::string_view bytes);
// "000000  1b 45 42 ...  |.EB|", 16 bytes a row, "(nothing)" for none.
std::string hexDump(std::string_view bytes);
// For failure messages: the length and the hex dump.
std::string describe(std::string_view bytes);

}  // namespace testkit
