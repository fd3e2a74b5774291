// Helpers shared by the emulator's tests: scratch folders, byte strings and
// reads that give up at a deadline, so that no test can hang.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::sim::testing {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(5);

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string hex(const Bytes& b) {
    std::string out;
    char two[4];
    for (std::uint8_t x : b) {
        std::snprintf(two, sizeof two, "%s%02x", out.empty() ? "" : " ", x);
        out += two;
    }
    return out;
}

// A folder under /tmp that removes itself, contents and all.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/omnigo-sim-test.XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (!path_.empty()) removeTree(path_);
    }
    const std::string& path() const { return path_; }

    static void removeTree(const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(path.c_str())) {
                while (const dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") removeTree(path + "/" + n);
                }
                closedir(d);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

private:
    std::string path_;
};

inline void makeDir(const std::string& path) { mkdir(path.c_str(), 0755); }

inline void writeFile(const std::string& path, const Bytes& content) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Reads from fd until n bytes arrived or the deadline passed.
inline Bytes readBytes(int fd, std::size_t n, Clock::duration wait = kDeadline) {
    Bytes got;
    const auto until = Clock::now() + wait;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buf[4096];
        ssize_t r = ::read(fd, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Reads one reply: everything up to and including the first ";".
inline std::string readReply(int fd) {
    std::string text;
    while (text.empty() || text.back() != ';') {
        Bytes b = readBytes(fd, 1);
        if (b.empty()) return text + "<timeout>";
        text += static_cast<char>(b[0]);
    }
    return text;
}

inline void writeBytes(int fd, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        ssize_t w = ::write(fd, b.data() + done, b.size() - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

// True if nothing arrives on fd for a short while.
inline bool silent(int fd) {
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
}

}  // namespace tidelink::sim::testing
