// Well-formed device traffic built from fuzzer bytes, with the answers it must get.
//
// A random byte string almost never carries a block whose CRC word matches, so a
// target fed raw bytes stays near the block start. `buildDownload` reads the fuzzer's
// bytes as a script instead: which files the device announces, under what names and
// sizes, and for each block its length, content, line encoding and what goes wrong
// with it first (a flipped CRC word, a changed data byte, stray bytes, an oversize
// block, the line ending halfway). It frames every block with this file's own CRC
// code and predicts, byte for byte, what the host must answer and which files the
// work directory must hold afterwards. Every byte string is a valid script; bytes
// past its end read as zero. The line ends once the device has sent kDeviceBudget
// bytes: a short script can ask for a hundred blocks, which only repeat the states of
// a few and would make the fuzzer ten times slower.
//
// Script layout, in reading order (each item one byte unless marked "word"):
//   ignored byte (the first byte the device sends after the transfer request)
//   per file: op; op & 7 == 7 ends the files (then: announcement byte, reply length,
//             reply bytes). Otherwise: ignored byte, [name literal: length, bytes when
//             (op >> 3) & 15 >= 12], size mode, [size word or byte], then blocks until
//             the announced size is accepted, then end mode, [end word].
//   per block: op; op & 7 selects the kind (0-3 good, 4 oversize, 5 empty, 6 stray
//             run, 7 the line ends inside it); for a good block op bits 0x20 stray
//             bytes first, 0x08 a copy with a flipped CRC word, 0x10 a copy with a
//             changed data byte; (op >> 6) picks the length rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "testkit/wire.h"

namespace tidelink::fuzz {

// The fuzzer's bytes, read front to back; zero once they run out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    explicit Input(std::string_view s) : Input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    std::uint16_t word() {
        unsigned low = byte();
        return static_cast<std::uint16_t>(low | static_cast<unsigned>(byte()) << 8);
    }
    std::string_view rest() {
        std::string_view r(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_));
        p_ = end_;
        return r;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The kit's framing and CRC (a table made by its bitwise one), independent of the
// program's table.
using testkit::appendBlock;
using testkit::crc16Bytewise;
using testkit::encodeBlock;
using testkit::le16;
using testkit::le32;

// `length` bytes of content: fill mode, then its parameters.
inline std::string fillChunk(Input& in, std::size_t length) {
    static constexpr unsigned char kAwkward[] = {0x01, 0x02, 0x03, 0x00, 0xFF, 0xFE, 0xFD, 0x1A, '\r', '\n', 0x04};
    const std::uint8_t mode = in.byte();
    std::string data(length, '\0');
    switch (mode & 3) {
        case 0:  // literal
            for (char& c : data) c = static_cast<char>(in.byte());
            break;
        case 1:  // the bytes the framing treats specially, in turn
            for (std::size_t i = 0; i < length; ++i)
                data[i] = static_cast<char>(kAwkward[(i + (mode >> 2)) % sizeof kAwkward]);
            break;
        case 2: {  // noise
            std::uint32_t x = (static_cast<std::uint32_t>(mode) << 8 | in.byte()) * 2654435761u | 1u;
            for (char& c : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x >> 24);
            }
            break;
        }
        default:  // one value throughout
            std::fill(data.begin(), data.end(), static_cast<char>(in.byte()));
    }
    return data;
}

// What one download must look like on both sides.
struct Scenario {
    std::string device;                        // what the device sends
    std::string host;                          // what the host must write, all of it
    std::map<std::string, std::string> files;  // the work directory afterwards
    bool fatal = true;                         // the run must end in Fatal
    std::string reply;                         // the reply buffer after a return
};

inline constexpr std::string_view kRequestName = "*.txt";

using testkit::downloadRequest;
using testkit::kEbon;

// Why the host makes no local file under the last part of a name the device sent:
// none is no name at all, one that begins with "." would be a hidden file, control
// bytes must not go into the folder, and a part longer than the longest the host keeps
// (`overlong`) or the directory takes cannot be made.
enum class Refusal { kNone, kNoName, kHidden, kControl, kTooLong };

inline Refusal localRefusal(std::string_view last, bool overlong, std::size_t nameMax) {
    if (last.empty() || last == "." || last == "..") return Refusal::kNoName;
    if (last.front() == '.') return Refusal::kHidden;
    for (const char c : last)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Refusal::kControl;
    if (overlong || last.size() > nameMax) return Refusal::kTooLong;
    return Refusal::kNone;
}

inline constexpr std::size_t kDeviceBudget = 4096;

namespace script {

inline std::string deviceName(unsigned pick, Input& in) {
    switch (pick) {
        case 0:
            return "a.txt";
        case 1:
            return "B:\\geoworks\\document\\memo.txt";
        case 2:
            return "dir/sub/n.bin";
        case 3:
            return "C:x";
        case 4:
            return "";
        case 5:
            return ".";
        case 6:
            return "..";
        case 7:
            return "ends\\";
        case 8:
            return "A:..\\..\\up";
        case 9:
            return std::string(255, 'n');
        case 10:
            return std::string(256, 'n');
        case 11:
            return std::string(4100, 'p') + "\\deep.txt";  // a path longer than the host keeps, a short name
        default: {
            std::string name(in.byte() % 48, '\0');
            for (char& c : name) {
                c = static_cast<char>(in.byte());
                if (c == '\0') c = '_';
            }
            return name;
        }
    }
}

inline std::uint32_t fileSize(Input& in) {
    const std::uint8_t mode = in.byte();
    switch (mode & 3) {
        // Two blocks and a byte, or four: each kilobyte more costs a run a quarter of
        // its time and only repeats the states of fewer.
        case 0:
            return in.word() % 2050u;
        case 1:
            return in.word() % 4097u;
        case 2:
            return 0;
        default:  // too large to arrive: the line ends first
            return (mode & 4) ? 0x80000000u + in.byte() : 0xFFFFFFFFu - in.byte();
    }
}

inline std::string blockData(Input& in, std::uint8_t op, std::uint32_t remaining) {
    std::size_t length = 0;
    switch (op >> 6) {
        case 0:
            length = std::min<std::uint32_t>(remaining, 1024);
            break;
        case 1:
            length = in.word() % 1025u;
            break;
        case 2:
            length = in.byte() % 16u;
            break;
        default:
            length = std::min<std::uint64_t>(std::uint64_t {remaining} + in.byte() % 64u, 1024);
            break;
    }
    return fillChunk(in, length);
}

// `n` stray bytes where a block should begin, each answered with a reject; a block
// start among them is made a zero, so that no block begins there.
inline void strayBytes(Input& in, int n, Scenario& s) {
    for (int i = 0; i < n; ++i) {
        std::uint8_t b = in.byte();
        s.device += static_cast<char>(b == 0x01 ? 0x00 : b);
        s.host += '\x01';
    }
}

// A block that arrives whole in the end, after the faults `op` asks for: stray bytes
// before it, a wrong CRC word, a damaged byte, each rejected first. Returns its data.
inline std::string goodBlock(Input& in, std::uint8_t op, std::uint32_t remaining, Scenario& s) {
    std::string data = blockData(in, op, remaining);
    const std::uint16_t crc = crc16Bytewise(data);
    const std::uint8_t style = in.byte();
    if (op & 0x20) strayBytes(in, 1 + in.byte() % 4, s);
    if (op & 0x08) {
        std::uint16_t flip = in.word();
        appendBlock(s.device, data, static_cast<std::uint16_t>(crc ^ (flip == 0 ? 1 : flip)), style);
        s.host += '\x01';
    }
    if ((op & 0x10) && !data.empty()) {
        std::string bad = data;
        std::size_t at = in.word() % bad.size();
        bad[at] = static_cast<char>(bad[at] ^ (in.byte() | 1));
        appendBlock(s.device, bad, crc, style);  // CRC-16 catches every one-byte change
        s.host += '\x01';
    }
    appendBlock(s.device, data, crc, style);
    s.host += '\xFF';
    return data;
}

// One file body; false when the line ends inside it.
inline bool fileBody(Input& in, std::uint32_t size, Scenario& s, std::string& content) {
    std::uint32_t remaining = size;
    while (remaining > 0) {
        if (in.empty() || s.device.size() >= kDeviceBudget) return false;
        const std::uint8_t op = in.byte();
        switch (op & 7) {
            case 4: {  // more data than a chunk holds, even with a good CRC word
                std::size_t length = 1025u + in.byte();
                std::string data = fillChunk(in, length);
                appendBlock(s.device, data, crc16Bytewise(data), in.byte());
                s.host += '\x01';
                break;
            }
            case 5:  // no data at all: accepted, nothing counted
                appendBlock(s.device, "", 0);
                s.host += '\xFF';
                break;
            case 6:  // stray bytes where a block should begin
                strayBytes(in, 1 + in.byte() % 16, s);
                break;
            case 7: {  // the line ends inside a block
                std::string data = blockData(in, op, remaining);
                std::string block = encodeBlock(data, crc16Bytewise(data), in.byte());
                s.device += block.substr(0, in.word() % block.size());
                return false;
            }
            default: {
                const std::string data = goodBlock(in, op, remaining, s);
                content += data;
                remaining = data.size() >= remaining ? 0 : remaining - static_cast<std::uint32_t>(data.size());
            }
        }
    }
    const std::uint8_t end = in.byte();
    const std::uint16_t endWord = (end & 1) ? in.word() : 0;
    s.device += le16(endWord);
    s.host += endWord == 0 ? '\x00' : '\x01';
    return true;
}

}  // namespace script

// Reads a download script (layout above). `nameMax` is the longest file name the
// local file system takes.
inline Scenario buildDownload(Input& in, std::size_t nameMax) {
    Scenario s;
    s.host = downloadRequest(kRequestName);
    s.device += static_cast<char>(in.byte());
    for (;;) {
        if (in.empty() || s.device.size() >= kDeviceBudget) return s;  // the line ends between files
        const std::uint8_t op = in.byte();
        if ((op & 7) == 7) {  // no further file: EBON and its reply
            std::uint8_t announcement = in.byte();
            s.device += static_cast<char>(announcement == 0xFF ? 0x00 : announcement);
            s.host += kEbon;
            int n = in.byte() % 16;
            for (int i = 0; i < n; ++i) {
                char c = static_cast<char>(in.byte());
                s.reply += c == ';' ? ':' : c;
            }
            s.device += s.reply + ';';
            s.reply += ' ';
            s.fatal = false;
            return s;
        }
        s.device += '\xFF';
        s.device += static_cast<char>(in.byte());
        const std::string sent = script::deviceName((op >> 3) & 15, in);
        s.device += sent;
        s.device += '\0';
        s.host += '\xFF';
        const std::uint32_t size = script::fileSize(in);
        s.device += le32(size);
        const std::string local = [&] {
            std::size_t cut = sent.find_last_of("\\/:");
            return cut == std::string::npos ? sent : sent.substr(cut + 1);
        }();
        // Cannot be created, or must not be: its blocks are taken all the same, and
        // thrown away.
        const bool refused = localRefusal(local, false, nameMax) != Refusal::kNone;
        std::string content;
        if (!script::fileBody(in, size, s, content)) return s;
        if (!refused) s.files[local] = content;
    }
}

}  // namespace tidelink::fuzz
