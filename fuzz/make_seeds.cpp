// Writes the seed corpus: a handful of well-formed exchanges per target, so that
// fuzzing starts from traffic a real device sends. Run by `fuzz/run --seeds`, which
// rewrites fuzz/corpus/; the files are kept in the repository.
//   make_seeds DIR      writes DIR/<target>/<seed>
#include "script.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using namespace tidelink::fuzz;
using namespace std::string_literals;

namespace {

// Each value is cut to its low eight bits. Building the string byte by byte lets it hold zeros,
// which a plain C literal would end at.
std::string bytes(std::initializer_list<unsigned> list) {
    std::string out;
    for (unsigned b : list) out += static_cast<char>(b);
    return out;
}

// A download script in the layout script.h reads.
class Download {
public:
    // Appended as a char: the string literal "\0" would add nothing, as it ends at its own zero.
    Download() { s_ += '\0'; }  // the device's first, ignored byte
    // The pick sits above the low three bits, so 12 becomes 0x60. From 12 on, the script spells
    // the name out after a length byte: "dir\x:y/z" is written as 9 and its nine characters, and a
    // name must stay under 256. For lower picks the literal argument is ignored.
    Download& file(unsigned pick, std::uint16_t size, std::string_view literal = {}) {
        s_ += static_cast<char>(pick << 3);
        s_ += '\x17';  // ignored
        if (pick >= 12) {
            s_ += static_cast<char>(literal.size());
            s_ += literal;
        }
        s_ += '\x01';  // size mode: the word as it stands
        s_ += le16(size);
        return *this;
    }
    // Writes no spelled-out name, unlike file, so the pick has to stay below 12.
    Download& hugeFile(unsigned pick) {
        s_ += static_cast<char>(pick << 3);
        s_ += '\x17';
        s_ += bytes({0x07, 0x00});  // 2^31: more than will ever arrive
        return *this;
    }
    // A block of the whole remaining count (at most 1024), content by `fill` (the
    // fill mode byte and its parameters), with what goes wrong first.
    Download& block(std::string_view fill, unsigned style = 0, unsigned faults = 0) {
        // The fault bits come first, and their parameters last, in the order strays, CRC word,
        // data byte, which is not the order of the bits. With 0x08 | 0x10 | 0x20 the head byte is
        // 0x38 and all three groups follow the style byte.
        s_ += static_cast<char>(faults);
        s_ += fill;
        s_ += static_cast<char>(style);
        if (faults & 0x20) s_ += bytes({2, 0x00, 0x55, 0xFF});  // three stray bytes
        if (faults & 0x08) s_ += le16(0x0100);                  // CRC word's high byte flipped
        if (faults & 0x10) s_ += bytes({0x00, 0x00, 0x40});     // first data byte changed
        return *this;
    }
    // Appends bytes unchecked, for blocks that the helpers above cannot express. The caller has to
    // keep the layout intact, or all that follows is read out of step.
    Download& raw(std::string_view script) {
        s_ += script;
        return *this;
    }
    // Zero takes a single mode byte; any other word takes mode 1 and the word, so 0x1234 costs
    // three bytes.
    Download& endWord(std::uint16_t word = 0) {
        if (word == 0) {
            s_ += '\0';
        } else {
            s_ += '\x01';
            s_ += le16(word);
        }
        return *this;
    }
    // The reply goes in behind one length byte and so must be shorter than 256 bytes; the default
    // one has 21.
    std::string done(std::string_view reply = "B:\\GEOWORKS\\DOCUMENT>") {
        s_ += bytes({0x07, 0x00});
        s_ += static_cast<char>(reply.size());
        s_ += reply;
        return s_;
    }
    std::string cut() { return s_; }  // the line ends here

private:
    std::string s_;
};

// A char plus a string gives a mode byte of 0 followed by the content. No length is stored, so the
// content has to match the size declared elsewhere: "hello\r\n\x1a" is the 8 bytes that file(0, 8)
// announces. An argument written as a plain C literal ends at its first zero byte.
std::string literal(std::string_view content) { return '\0' + std::string(content); }
const std::string kAwkward = "\x01";  // 0x01 0x02 0x03 0x00 0xFF ... in turn
// The low two bits hold mode 2, and the seed fills the six bits above them and then the next byte:
// noise(7) is 0x1E 0x00. The mask keeps the first value within one byte.
std::string noise(unsigned seed) { return bytes({0x02 | (seed << 2 & 0xFC), seed >> 6}); }

// The first entry has a second use: main keeps the stream built from it as the answer to the "get"
// console session, so whatever stands first should be a complete download.
std::vector<std::pair<std::string, std::string>> downloadScripts() {
    return {
        {"one-file", Download().file(0, 8).block(literal("hello\r\n\x1a")).endWord().done()},
        {"two-files", Download()
                          .file(1, 1025)
                          .block(noise(7))
                          .block(noise(8))
                          .endWord()
                          .file(2, 2048)
                          .block(kAwkward)
                          .block(kAwkward, 0)
                          .endWord()
                          .done()},
        {"refused", Download().done("File not found")},
        {"empty-file", Download().file(3, 0).endWord().done()},
        {"rejects-and-strays",
         Download().file(0, 3).block(literal("\x41\x02\xFF"), 0, 0x08 | 0x10 | 0x20).endWord().done()},
        {"end-word-not-zero", Download().file(0, 4).block(literal("data")).endWord(0x1234).done()},
        {"unusable-name", Download().file(4, 4).cut()},
        {"dot-dot-name", Download().file(6, 4).cut()},
        {"oversize-block", Download()
                               .file(12, 5, "dir\\x:y/z")
                               .raw(bytes({0x04, 0x10, 0x03, 0x61, 0x00}))
                               .block(literal("fives"))
                               .endWord()
                               .done()},
        {"escape-styles", Download().file(0, 1500).block(kAwkward, 1).block(noise(3), 2).endWord().done()},
        {"empty-blocks-short-blocks", Download()
                                          .file(0, 25)
                                          .raw(bytes({0x05, 0x82, 0x05, 0x01, 0x00, 0x06, 0x02, 0x00, 0x01, 0xFE}))
                                          .block(literal("0123456789abcdefghij"))
                                          .endWord()
                                          .done()},
        {"line-ends-mid-block", Download().file(0, 100).raw(bytes({0x07, 0x01, 0x00, 0x30, 0x00})).cut()},
        {"line-ends-mid-file", Download().hugeFile(0).block(noise(1)).block(noise(2)).cut()},
    };
}

// A console session's input for the command target: the lines, then the device bytes.
std::string session(std::initializer_list<std::string_view> lines, std::string_view device) {
    // The first byte is the number of lines less one, so four lines give 3, and an empty list
    // would wrap round to 255. Each line ends at its newline, and the device bytes need no length
    // because they run to the end of the input.
    std::string out(1, static_cast<char>(lines.size() - 1));
    for (std::string_view l : lines) {
        out += l;
        out += '\n';
    }
    return out + std::string(device);
}

// An upload: mode, size, content fill, [remote name], the device's answers.
std::string upload(unsigned mode, std::uint16_t size, std::string_view fill, std::string_view device,
                   std::string_view remote = {}) {
    // Bit 0x10 of the mode byte says that a remote name follows the fill. Mode 1 with "B:\x.bin"
    // starts with 0x11, and after size and fill come a length byte of 8 and the name. Without a
    // name both the bit and the length byte are left out.
    std::string out(1, static_cast<char>(mode | (remote.empty() ? 0 : 0x10)));
    out += le16(size);
    out += fill;
    if (!remote.empty()) {
        out += static_cast<char>(remote.size());
        out += remote;
    }
    return out + std::string(device);
}

void write(const std::filesystem::path& dir, const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement. A
    // seed of the same name is replaced; files under other names stay.
    std::ofstream(dir / name, std::ios::binary) << content;
}

}  // namespace

// Each download script is used twice: as it stands for the target that reads scripts, and turned
// into the device's byte stream for the one that reads raw bytes. The other targets get their
// inputs straight from the tables below.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // A directory prompt as the device's reply, with the ";" that ends it.
    const std::string got = "B:\\GEOWORKS\\DOCUMENT>;";

    std::string firstStream;
    for (const auto& [name, script] : downloadScripts()) {
        write(root / "get_blocks", name, script);
        Input in(script);
        const std::string device = buildDownload(in, 255).device;
        write(root / "get", name, device);
        if (firstStream.empty()) firstStream = device;
    }

    // The zero verdict and "Cannot store;" are separate literals because a hex escape takes in
    // every hex digit after it, and the "C" and "a" would join it. The s suffix keeps the leading
    // zero, at which a plain literal would end.
    const std::vector<std::pair<std::string, std::string>> uploads = {
        {"three-bytes-41-02-ff", upload(0, 3, literal("\x41\x02\xFF"), bytes({0xFF, 0xFF, 0x00}) + got)},
        {"refused", upload(0, 3, literal("abc"),
                           "\x00"
                           "Cannot store;"s)},
        {"reject-then-accept", upload(0, 1500, noise(5), bytes({0xFF, 0x01, 0xFF, 0xFF, 0x00}) + got)},
        {"fatal-verdict", upload(0, 10, kAwkward, bytes({0xFF, 0x02}))},
        {"empty-file", upload(0, 0, literal(""), bytes({0xFF, 0x00}) + got)},
        {"two-blocks-remote-name", upload(1, 2048, kAwkward, bytes({0xFF, 0xFF, 0xFF, 0x00}) + got, "B:\\x.bin")},
        {"no-such-file", upload(3, 0, literal(""), "")},
    };
    for (const auto& [name, input] : uploads) write(root / "put", name, input);

    // Escape characters are followed by a new literal where the next letter is a hex digit: "\x1b"
    // and "b" written together would be read as one escape.
    const std::vector<std::pair<std::string, std::string>> sessions = {
        {"ls", session({"ls"}, "a.txt b.txt;")},
        {"get", session({"get *.txt"}, firstStream + got)},
        {"put-missing", session({"put nothere.txt"}, got)},
        {"help-and-unknown", session({"?", "frobnicate"}, got + got)},
        {"two-args", session({"ren a b", "copy a", "cd \\", "quit"}, "done;" + got)},
        {"one-arg", session({"del x", "mkdir d", "rmdir d", "free"}, "1;2;3;4;")},
        // The local file the target starts with (fuzz_command.cpp), by a path and by name.
        {"put-path",
         session({"put ./a.txt", "put a.txt B:\\r.txt"}, "\xFF\xFF\x00"s + got + got + "\xFF\xFF\x00" + got + got)},
        {"marks-refused", session({"del a!b",
                                   "ren a \x1b"
                                   "b"},
                                  got + got)},
        {"local-and-esc", session({"lpwd", "lcd",
                                   "get a\x1b"
                                   "b",
                                   "put a.txt \x1b"
                                   "RFb!"},
                                  got + got + got + got)},
    };
    for (const auto& [name, input] : sessions) write(root / "command", name, input);

    // The reply target takes its whole input as device bytes, so these have no header. The last
    // seed holds three replies, the second starting with a zero byte, which the s suffix
    // preserves.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"one", "abc;"s},
        {"bare-semicolon", ";"s},
        {"byte-after", "ok;X"s},
        {"controls-and-zero", "line\r\n;\0zero;\x1a;"s},
    };
    for (const auto& [name, input] : replies) write(root / "reply", name, input);
    return 0;
}
