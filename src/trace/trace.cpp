#include "trace/trace.h"

#include "link/fatal.h"
#include "link/device_commands.h"
#include "link/line.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tidelink {

namespace {

using Clock = std::chrono::steady_clock;

enum class From { kHost, kDevice };

// Where the exchange stands, as the host's own bytes tell it: each state expects
// its next bytes from one side.
enum class Expect {
    kCommand,        // host: a device command
    kReply,          // device: a reply up to ";"
    kDisconnect,     // device: whatever answers EX
    kFirstByte,      // device: the download's first byte, ignored
    kAnnouncement,   // device: 0xFF when a file follows
    kNameLead,       // device: the byte before the name, ignored
    kName,           // device: the name up to 0x00
    kNameAccept,     // host: the accept of the announcement
    kDownSize,       // device: the size
    kDownBlock,      // device: a block, or a stray byte before it
    kDownVerdict,    // host: accept or reject
    kDownEndWord,    // device: the end-of-transfer word
    kDownEndAnswer,  // host: the end answer
    kGoAhead,        // device: the upload's go-ahead
    kUpSize,         // host: the size
    kUpBlock,        // host: a block
    kUpVerdict,      // device: accept, reject, or anything else (fatal)
    kUpEndWord,      // host: the end-of-transfer word
    kUpEndAnswer,    // device: the end answer
};

From sideOf(Expect e) {
    switch (e) {
        case Expect::kCommand:
        case Expect::kNameAccept:
        case Expect::kDownVerdict:
        case Expect::kDownEndAnswer:
        case Expect::kUpSize:
        case Expect::kUpBlock:
        case Expect::kUpEndWord:
            return From::kHost;
        default:
            return From::kDevice;
    }
}

// CRC-16/XMODEM a bit at a time: the trace checks each block on its own, without the
// transfer's table, so that its "good" or "bad" is a second opinion.
std::uint16_t crcStep(std::uint16_t crc, unsigned char byte) {
    unsigned c = crc ^ static_cast<unsigned>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1;
    return static_cast<std::uint16_t>(c & 0xFFFF);
}

// Text from the line in quotes, as a person reads it: control bytes as \r, \n, \t or \xNN, every
// other byte as it is (UTF-8 and Latin-1 alike; the hex beside it has the bytes).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string hexByte(unsigned b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b & 0xFF);
    return text;
}

std::string hexWord(unsigned w) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", w & 0xFFFF);
    return text;
}

std::string ordinal(unsigned n) {
    const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                         : n % 10 == 1                    ? "st"
                         : n % 10 == 2                    ? "nd"
                         : n % 10 == 3                    ? "rd"
                                                          : "th";
    return std::to_string(n) + suffix;
}

// A block as it crosses the line: start byte, data with its escapes, end byte, CRC word.
struct Block {
    std::size_t data = 0;   // data bytes, escapes undone
    std::uint16_t crc = 0;  // the CRC of those bytes
    bool escaped = false;   // the last byte was the escape byte
    bool ended = false;     // the end byte has come; the CRC word follows
    unsigned crcBytes = 0;
    std::uint16_t sentCrc = 0;

    // Takes one byte after the start byte; returns true once the CRC word is complete.
    bool take(unsigned char b) {
        if (ended) {
            sentCrc = static_cast<std::uint16_t>(sentCrc | static_cast<unsigned>(b) << (8 * crcBytes));
            return ++crcBytes == 2;
        }
        if (escaped) {
            escaped = false;
            addData(static_cast<unsigned char>(b - 3));
        } else if (b == 0x02) {
            ended = true;
        } else if (b == 0x03) {
            escaped = true;
        } else {
            addData(b);
        }
        return false;
    }
    void addData(unsigned char b) {
        ++data;
        crc = crcStep(crc, b);
    }
};

class Trace final : public LineWatcher {
public:
    explicit Trace(std::FILE* file) : file_(file), start_(Clock::now()) {
        std::fputs(
            "# tidelink line trace. Each item: the milliseconds since the trace began, -> to the Omnigo or\n"
            "# <- from it, what the bytes are, and the bytes in hex after '|' (below it when long).\n",
            file_);
    }

    void sent(const unsigned char* bytes, std::size_t count) override {
        const double ms = now();
        for (std::size_t i = 0; i < count; ++i) byte(From::kHost, bytes[i], ms);
    }

    void received(unsigned char b) override { byte(From::kDevice, b, now()); }

    void idle() override {
        if (open_) emit(pendingLabel() + " (so far)", true);
        std::fflush(file_);
    }

    void finish() {
        if (open_) emit(pendingLabel() + (expect_ == Expect::kDisconnect || outOfTurn() ? "" : " (cut short)"), false);
        std::fclose(file_);
    }

private:
    std::FILE* file_;
    Clock::time_point start_;
    Expect expect_ = Expect::kCommand;

    // The item under way.
    bool open_ = false;
    From from_ = From::kHost;
    double first_ = 0;
    double last_ = 0;
    std::string raw_;           // its bytes not yet written out
    std::string text_;          // a command's or reply's text, a name
    std::uint32_t number_ = 0;  // a size or word as it comes, low byte first
    unsigned numberBytes_ = 0;
    Block block_;
    bool continued_ = false;  // part of it was written out while the line was idle

    // The file under way.
    std::uint32_t remaining_ = 0;
    unsigned blockNumber_ = 1;
    unsigned sends_ = 0;  // how often the current block has gone
    std::size_t lastBlockData_ = 0;
    bool lastBlockGood_ = false;
    bool stray_ = false;  // a stray byte awaits its reject

    double now() const { return std::chrono::duration<double, std::milli>(Clock::now() - start_).count(); }

    void byte(From from, unsigned char b, double ms) {
        // The other side speaks: the item under way is over, complete or not. The host
        // then starts what it says next; the device's bytes out of turn are kept as
        // they come, until the host speaks.
        if (open_ && from != from_) emit(pendingLabel() + (outOfTurn() ? "" : " (cut short)"), false);
        if (!open_ && continued_ && from != from_) continued_ = false;
        if (from == From::kHost && sideOf(expect_) == From::kDevice) expect_ = Expect::kCommand;
        if (!open_) begin(from, ms);
        last_ = ms;
        raw_ += static_cast<char>(b);
        if (!outOfTurn()) step(b);
    }

    void begin(From from, double ms) {
        open_ = true;
        from_ = from;
        first_ = ms;
        if (!continued_) {
            text_.clear();
            number_ = 0;
            numberBytes_ = 0;
            block_ = Block {};
        }
    }

    bool outOfTurn() const { return open_ && from_ != sideOf(expect_); }

    bool takeNumber(unsigned char b, unsigned bytes) {
        number_ |= static_cast<std::uint32_t>(b) << (8 * numberBytes_);
        return ++numberBytes_ == bytes;
    }

    // What the item under way is, for writing it out before it is complete.
    std::string pendingLabel() const {
        if (outOfTurn()) return "bytes from the Omnigo out of turn";
        switch (expect_) {
            case Expect::kCommand:
                return "command " + quoted(text_);
            case Expect::kReply:
                return "reply " + quoted(text_);
            case Expect::kDisconnect:
                return "answer to the disconnect";
            case Expect::kName:
                return "file name " + quoted(text_);
            case Expect::kDownBlock:
            case Expect::kUpBlock:
                return "block " + std::to_string(blockNumber_) + ", " + std::to_string(block_.data) + " data bytes";
            default:
                return "bytes";
        }
    }

    void emit(const std::string& what, bool more) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%10.3f %s ", first_, from_ == From::kHost ? "->" : "<-");
        std::string line = stamp;
        if (continued_) line += "... ";
        line += what;
        if (last_ - first_ >= 1.0) {
            char span[40];
            std::snprintf(span, sizeof span, " (over %.1f ms)", last_ - first_);
            line += span;
        }
        std::string hex;
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            char h[4];
            std::snprintf(h, sizeof h, "%s%02x", i % 32 == 0 ? "" : " ", static_cast<unsigned char>(raw_[i]));
            hex += h;
            if (i % 32 == 31 && i + 1 < raw_.size()) hex += '\n';
        }
        if (raw_.size() <= 12 && line.size() < 60) {
            line.resize(60, ' ');
            line += "| " + hex + "\n";
        } else {
            line += "\n";
            std::size_t at = 0;
            while (at < hex.size()) {
                std::size_t end = hex.find('\n', at);
                if (end == std::string::npos) end = hex.size();
                line += "                | " + hex.substr(at, end - at) + "\n";
                at = end + 1;
            }
        }
        std::fputs(line.c_str(), file_);
        raw_.clear();
        open_ = false;
        continued_ = more;
    }

    void done(const std::string& what, Expect next) {
        emit(what, false);
        expect_ = next;
    }

    void step(unsigned char b) {
        switch (expect_) {
            case Expect::kCommand:
                return command(b);
            case Expect::kReply:
                if (b == ';') return done("reply " + quoted(text_), Expect::kCommand);
                text_ += static_cast<char>(b);
                return;
            case Expect::kDisconnect:
                return;  // up to three bytes, written out at the end
            case Expect::kFirstByte:
                return done("first byte of the answer (ignored)", Expect::kAnnouncement);
            case Expect::kAnnouncement:
                if (b == 0xFF) return done("a file follows", Expect::kNameLead);
                return done("no more files (" + hexByte(b) + ")", Expect::kCommand);
            case Expect::kNameLead:
                return done("byte before the name (ignored)", Expect::kName);
            case Expect::kName:
                if (b == 0) return done("file name " + quoted(text_), Expect::kNameAccept);
                text_ += static_cast<char>(b);
                return;
            case Expect::kNameAccept:
                return done(b == 0xFF ? "accept the file" : "answer to the name " + hexByte(b), Expect::kDownSize);
            case Expect::kDownSize:
            case Expect::kUpSize:
                if (!takeNumber(b, 4)) return;
                startFile(number_);
                return done("size " + std::to_string(number_) + " bytes",
                            remaining_ == 0 ? (expect_ == Expect::kDownSize ? Expect::kDownEndWord : Expect::kUpEndWord)
                                            : (expect_ == Expect::kDownSize ? Expect::kDownBlock : Expect::kUpBlock));
            case Expect::kDownBlock:
            case Expect::kUpBlock:
                return blockByte(b);
            case Expect::kDownVerdict:
                if (stray_) {
                    stray_ = false;
                    return done(b == 0x01 ? "reject the stray byte" : "answer to the stray byte " + hexByte(b),
                                Expect::kDownBlock);
                }
                return verdict(b, Expect::kDownBlock, Expect::kDownEndWord);
            case Expect::kUpVerdict:
                return verdict(b, Expect::kUpBlock, Expect::kUpEndWord);
            case Expect::kDownEndWord:
            case Expect::kUpEndWord:
                if (!takeNumber(b, 2)) return;
                return done("end word " + hexWord(number_) + (number_ == 0 ? "" : " (not 0: the file may be bad)"),
                            expect_ == Expect::kDownEndWord ? Expect::kDownEndAnswer : Expect::kUpEndAnswer);
            case Expect::kDownEndAnswer:
                return done("end answer " + hexByte(b), Expect::kAnnouncement);
            case Expect::kUpEndAnswer:
                return done("end answer " + hexByte(b), Expect::kAnnouncement);
            case Expect::kGoAhead:
                if (b == 0xFF) return done("go-ahead for the upload", Expect::kUpSize);
                return done("upload refused (" + hexByte(b) + ")", Expect::kCommand);
        }
    }

    // A device command: ESC, the code, and what its form needs.
    void command(unsigned char b) {
        const std::size_t n = raw_.size();
        if (n == 1 && b != kEsc) return done("byte outside any command " + hexByte(b), Expect::kCommand);
        if (n == 1) return;
        text_ += static_cast<char>(b);
        if (n < 3) return;
        const std::string code = text_.substr(0, 2);
        if (code == "EX") return done("disconnect EX", Expect::kDisconnect);
        if (code == "XF") {
            if (n == 4 || b != 0) return;
            const auto direction = static_cast<unsigned char>(text_[2]);
            const std::string name = quoted(text_.substr(3, text_.size() - 4));
            if (direction == kDownload) return done("transfer request: download " + name, Expect::kFirstByte);
            if (direction == kUpload) return done("transfer request: upload as " + name, Expect::kGoAhead);
            return done("transfer request " + hexByte(direction) + " " + name, Expect::kCommand);
        }
        if (b != '!') return;
        // The code's letters, then its arguments, each closed by "!" (MV and CP take two).
        if (code == "EB") {
            const std::string name = text_.substr(0, text_.size() - 1);
            return done("command " + name, name == "EBOFF" ? Expect::kCommand : Expect::kReply);
        }
        const std::string arguments = text_.substr(2);
        const bool twoArguments = code == "MV" || code == "CP";
        if (twoArguments && arguments.find('!') == arguments.size() - 1) return;
        std::string what = "command " + code;
        if (arguments != "!") {
            for (std::size_t at = 0, bang; (bang = arguments.find('!', at)) != std::string::npos; at = bang + 1) {
                what += ' ';  // not " " + ...: g++ 12 -O3 takes that for an overlapping copy
                what += quoted(arguments.substr(at, bang - at));
            }
        }
        done(what, Expect::kReply);
    }

    void startFile(std::uint32_t size) {
        remaining_ = size;
        blockNumber_ = 1;
        sends_ = 0;
    }

    void blockByte(unsigned char b) {
        if (raw_.size() == 1) {
            if (b == 0x01) return;
            // Only the device sends bytes out of place, and the host rejects each.
            stray_ = true;
            return done("stray byte " + hexByte(b) + " where a block should start", Expect::kDownVerdict);
        }
        if (!block_.take(b)) return;
        ++sends_;
        lastBlockData_ = block_.data;
        lastBlockGood_ = block_.sentCrc == block_.crc;
        std::string what = "block " + std::to_string(blockNumber_) + ", " + std::to_string(block_.data) +
                           " data bytes, CRC " + hexWord(block_.sentCrc);
        what += lastBlockGood_ ? " good" : " bad (the data gives " + hexWord(block_.crc) + ")";
        if (block_.data > kChunkSize) what += ", longer than a block may be";
        if (sends_ > 1) what += ", sent the " + ordinal(sends_) + " time";
        done(what, expect_ == Expect::kDownBlock ? Expect::kDownVerdict : Expect::kUpVerdict);
    }

    void verdict(unsigned char b, Expect nextBlock, Expect endWord) {
        const std::string of = " (block " + std::to_string(blockNumber_) + ")";
        if (b == 0xFF) {
            remaining_ = lastBlockData_ >= remaining_ ? 0 : remaining_ - static_cast<std::uint32_t>(lastBlockData_);
            ++blockNumber_;
            sends_ = 0;
            return done("accept" + of, remaining_ == 0 ? endWord : nextBlock);
        }
        if (b == 0x01) return done("reject" + of + (lastBlockGood_ ? ", though its CRC is good" : ""), nextBlock);
        done("verdict " + hexByte(b) + of + ": neither accept nor reject", Expect::kCommand);
    }
};

Trace* active = nullptr;

}  // namespace

void stopTrace() {
    if (active == nullptr) return;
    watchLine(nullptr);
    active->finish();
    delete active;
    active = nullptr;
}

void startTrace(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw Fatal("Couldn't make the trace file '" + path + "': " + std::strerror(errno) + "\n");
    stopTrace();
    active = new Trace(file);
    watchLine(active);
    static const bool registered = std::atexit(stopTrace) == 0;
    (void)registered;
}

}  // namespace tidelink
