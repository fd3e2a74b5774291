#include "trace/trace.h"

#include "console/printer.h"
#include "link/device_commands.h"
#include "link/fatal.h"
#include "link/line.h"
#include "process/signal_safe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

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

// Text from the line as a person reads it: control bytes as \r, \n, \t or \xNN, and so
// is every byte from 0x80 up, so that a trace of a wrong rate stays text for grep (the hex
// beside it has the bytes).
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoted(std::string_view text) { return "\"" + escaped(text) + "\""; }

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
        } else if (b == kBlockEnd) {
            ended = true;
        } else if (b == kBlockEscape) {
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

// The longest part of an item held before it goes out: more than the longest block with
// every byte escaped, so that a block shows whole, and little enough that a flood
// without end costs no memory.
constexpr std::size_t kPendingMost = 4096;

// The columns of an item: its hex stands after "| " in column 61 when it fits there,
// else on lines of 32 bytes below it after 16 blanks and "| ".
constexpr std::size_t kHexColumn = 60;
constexpr std::size_t kHexBeside = 12;
constexpr std::size_t kHexPerLine = 32;
constexpr const char* kHexIndent = "                | ";

// Text built in a fixed buffer and written out as it fills, for a signal handler, which
// may not allocate.
class SignalSafeText {
public:
    explicit SignalSafeText(int fd) : fd_(fd) {}
    ~SignalSafeText() { flush(); }
    SignalSafeText(const SignalSafeText&) = delete;
    SignalSafeText& operator=(const SignalSafeText&) = delete;

    void put(char c) {
        if (used_ == sizeof text_) flush();
        text_[used_++] = c;
        ++column_;
        if (c == '\n') column_ = 0;
    }
    void put(const char* s) {
        while (*s != '\0') put(*s++);
    }
    void padTo(std::size_t column) {
        while (column_ < column) put(' ');
    }
    std::size_t column() const { return column_; }
    // An unsigned number with at least `digits` digits, right-aligned in `width`.
    void number(unsigned long long n, int digits = 1, int width = 0) {
        char d[24];
        int count = 0;
        while (n > 0 || count < digits) {
            d[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        for (int i = count; i < width; ++i) put(' ');
        while (count > 0) put(d[--count]);
    }
    void hex(unsigned char b) {
        static constexpr char kDigits[] = "0123456789abcdef";
        put(kDigits[b >> 4]);
        put(kDigits[b & 0xF]);
    }
    // Milliseconds as an item's stamp: "%10.3f ".
    void stamp(double ms) {
        const auto micro = static_cast<unsigned long long>(ms < 0 ? 0 : ms * 1000.0 + 0.5);
        number(micro / 1000, 1, 6);
        put('.');
        number(micro % 1000, 3);
        put(' ');
    }
    void flush() {
        if (used_ > 0) (void)writeAll(fd_, text_, used_);
        used_ = 0;
    }

private:
    int fd_;
    char text_[1024];
    std::size_t used_ = 0;
    std::size_t column_ = 0;
};

class Trace final : public LineWatcher, public PrinterWatcher {
public:
    // `fd` is the trace's, opened and checked; `path` names it for messages; `named`
    // when it is a file of that name (not standard error), which begin() empties;
    // `created` when the run made it, so that a run that never begins leaves no file.
    Trace(int fd, std::string path, bool named, bool created)
        : fd_(fd), path_(std::move(path)), named_(named), created_(created), start_(Clock::now()) {}

    void begin(const std::string& port, unsigned rate) {
        struct stat st {};
        if (named_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0)
            throw Fatal("Couldn't make the trace file '" + path_ + "': " + std::strerror(errno) + "\n");
        const InterruptsHeld held;  // a signal finds the header written, or no trace begun
        begun_ = true;
        start_ = Clock::now();
        char when[64] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        if (::localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
        commit(formatted("# tidelink line trace of %s at %u bit/s, begun %s.\n", quoted(port).c_str(), rate, when) +
               "# Each item: the milliseconds since the trace began, -> to the Omnigo or <- from it, what the\n"
               "# bytes are, and the bytes in hex after '|' (below it when long); ** what the run met there.\n"
               "# Written by tidelink " TIDELINK_VERSION ".\n");
    }

    void sent(const unsigned char* bytes, std::size_t count) override {
        const double ms = now();
        for (std::size_t i = 0; i < count; ++i) byte(From::kHost, bytes[i], ms);
    }

    void received(unsigned char b) override { byte(From::kDevice, b, now()); }

    void idle() override { holdOver(); }

    void lost(std::string_view what, int err) override {
        event(std::string("the line is gone (") + std::string(what) +
              (err != 0 ? std::strerror(err) : "the other end closed the line") + ")");
    }

    void warned(std::string_view text) override { notice(text); }

    // A notice the user was given, line by line, where it came.
    void notice(std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            if (!line.empty()) event(escaped(line));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
    }

    // From a signal handler: what is held of the item under way, then the signal. Reads
    // only what byte() has published through pending_.
    void signalled(int signal) noexcept {
        if (failed_ || !begun_) return;
        SignalSafeText out(fd_);
        const std::size_t n = pending_.load(std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_acquire);
        if (n > 0) {
            out.stamp(first_);
            out.put(from_ == From::kHost ? "-> " : "<- ");
            if (continued_) out.put("... ");
            out.put(pendingKind());
            out.put(" (so far)");
            const bool beside = n <= kHexBeside && out.column() < kHexColumn;
            for (std::size_t i = 0; i < n; ++i) {
                if (i % kHexPerLine == 0) {
                    if (beside) {
                        out.padTo(kHexColumn);
                        out.put("| ");
                    } else {
                        out.put('\n');
                        out.put(kHexIndent);
                    }
                } else {
                    out.put(' ');
                }
                out.hex(raw_[i]);
            }
            out.put('\n');
        }
        out.stamp(now());
        out.put("** ");
        if (const char* name = endSignalName(signal); name != nullptr) {
            out.put(name);
        } else {
            out.put("signal ");
            out.number(static_cast<unsigned>(signal));
        }
        out.put(": the run ends here\n");
    }

    void finish() {
        if (open_) emit(pendingLabel() + (expect_ == Expect::kDisconnect || outOfTurn() ? "" : " (cut short)"), false);
        ::close(fd_);
        // A run whose port never opened leaves no trace of its own behind.
        if (created_ && !begun_) (void)::unlink(path_.c_str());
    }

    bool failed() const { return failed_; }
    const struct stat& file() const { return file_; }
    void noteFile(const struct stat& st) { file_ = st; }

private:
    int fd_;
    std::string path_;
    bool named_;
    bool created_;
    bool begun_ = false;
    bool failed_ = false;
    struct stat file_ {};
    Clock::time_point start_;
    Expect expect_ = Expect::kCommand;

    // The item under way. Its bytes not yet written out are raw_[0, pending_): a byte is
    // stored before pending_ counts it, so a signal handler reads only whole ones.
    bool open_ = false;
    From from_ = From::kHost;
    double first_ = 0;
    double last_ = 0;
    unsigned char raw_[kPendingMost] {};
    std::atomic<std::size_t> pending_ {0};
    std::size_t itemBytes_ = 0;  // bytes of the item so far, parts written out included
    std::string text_;           // a command's text, or a reply's or name's since the last part
    std::uint32_t number_ = 0;   // a size or word as it comes, low byte first
    unsigned numberBytes_ = 0;
    Block block_;
    bool continued_ = false;  // part of it was written out already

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
        const std::size_t n = pending_.load(std::memory_order_relaxed);
        raw_[n] = b;
        std::atomic_signal_fence(std::memory_order_release);
        pending_.store(n + 1, std::memory_order_relaxed);
        ++itemBytes_;
        if (!outOfTurn()) step(b);
        if (open_ && pending_.load(std::memory_order_relaxed) == kPendingMost) holdOver();
    }

    void begin(From from, double ms) {
        open_ = true;
        from_ = from;
        first_ = ms;
        if (!continued_) {
            itemBytes_ = 0;
            text_.clear();
            number_ = 0;
            numberBytes_ = 0;
            block_ = Block {};
        }
    }

    // Writes out what has come of the item under way; the rest follows as its
    // continuation, with only the bytes and text that are new.
    void holdOver() {
        if (!open_) return;
        emit(pendingLabel() + " (so far)", true);
        if (expect_ == Expect::kReply || expect_ == Expect::kName) text_.clear();
    }

    void event(const std::string& what) {
        if (failed_) return;
        holdOver();  // the event stands after what came before it
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%10.3f ** ", now());
        commit(stamp + what + "\n");
    }

    bool outOfTurn() const { return open_ && from_ != sideOf(expect_); }

    bool takeNumber(unsigned char b, unsigned bytes) {
        number_ |= static_cast<std::uint32_t>(b) << (8 * numberBytes_);
        return ++numberBytes_ == bytes;
    }

    // What kind of item is under way, in words fixed in advance, for the signal path.
    const char* pendingKind() const noexcept {
        if (outOfTurn()) return "bytes from the Omnigo out of turn";
        switch (expect_) {
            case Expect::kCommand:
                return "command";
            case Expect::kReply:
                return "reply";
            case Expect::kDisconnect:
                return "answer to the disconnect";
            case Expect::kName:
                return "file name";
            case Expect::kDownBlock:
            case Expect::kUpBlock:
                return "block";
            default:
                return "bytes";
        }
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
        const std::size_t n = pending_.load(std::memory_order_relaxed);
        std::string hex;
        for (std::size_t i = 0; i < n; ++i) {
            char h[4];
            std::snprintf(h, sizeof h, "%s%02x", i % kHexPerLine == 0 ? "" : " ", raw_[i]);
            hex += h;
            if (i % kHexPerLine == kHexPerLine - 1 && i + 1 < n) hex += '\n';
        }
        if (n <= kHexBeside && line.size() < kHexColumn) {
            line.resize(kHexColumn, ' ');
            line += "| " + hex + "\n";
        } else {
            line += "\n";
            std::size_t at = 0;
            while (at < hex.size()) {
                std::size_t end = hex.find('\n', at);
                if (end == std::string::npos) end = hex.size();
                line += kHexIndent + hex.substr(at, end - at) + "\n";
                at = end + 1;
            }
        }
        commit(line);
        open_ = false;
        continued_ = more;
    }

    // Writes `text` out, and with it takes the pending bytes as written; the signals
    // wait meanwhile, so that a handler finds each byte either in the file or pending,
    // never in both or in neither.
    void commit(const std::string& text) {
        int err = 0;
        {
            const InterruptsHeld held;
            if (!failed_ && !writeAll(fd_, text.data(), text.size())) {
                err = errno;
                failed_ = true;
            }
            pending_.store(0, std::memory_order_relaxed);
        }
        if (err == 0) return;
        // Said through the printer, which no longer tells this trace of it.
        if (printer().watcher() == this) printer().watch(nullptr);
        printer().warn(
            formatted("tidelink: could not write the trace file '%s' (%s); the trace stops there, "
                      "and the exit status will be 1.\n",
                      path_.c_str(), std::strerror(err)));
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
                if (b == kAccept) return done("a file follows", Expect::kNameLead);
                return done("no more files (" + hexByte(b) + ")", Expect::kCommand);
            case Expect::kNameLead:
                return done("byte before the name (ignored)", Expect::kName);
            case Expect::kName:
                if (b == 0) return done("file name " + quoted(text_), Expect::kNameAccept);
                text_ += static_cast<char>(b);
                return;
            case Expect::kNameAccept:
                return done(b == kAccept ? "accept the file" : "answer to the name " + hexByte(b), Expect::kDownSize);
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
                    return done(b == kReject ? "reject the stray byte" : "answer to the stray byte " + hexByte(b),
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
            case Expect::kUpEndAnswer:
                return done("end answer " + hexByte(b), Expect::kAnnouncement);
            case Expect::kGoAhead:
                if (b == kAccept) return done("go-ahead for the upload", Expect::kUpSize);
                return done("upload refused (" + hexByte(b) + ")", Expect::kCommand);
        }
    }

    // A device command: ESC, the code, and what its form needs.
    void command(unsigned char b) {
        const std::size_t n = itemBytes_;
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
        if (itemBytes_ == 1) {
            if (b == kBlockStart) return;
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
        if (b == kAccept) {
            remaining_ = lastBlockData_ >= remaining_ ? 0 : remaining_ - static_cast<std::uint32_t>(lastBlockData_);
            ++blockNumber_;
            sends_ = 0;
            return done("accept" + of, remaining_ == 0 ? endWord : nextBlock);
        }
        if (b == kReject) return done("reject" + of + (lastBlockGood_ ? ", though its CRC is good" : ""), nextBlock);
        done("verdict " + hexByte(b) + of + ": neither accept nor reject", Expect::kCommand);
    }
};

// The trace of this run, once opened; read by a signal handler.
std::atomic<Trace*> active {nullptr};
bool anyFailed = false;

// Why the trace may not go to a file like `st`, or nullptr: a device would get the
// trace's text as if it were its own input, a terminal on its screen, a serial port on
// its line. /dev/null takes it and shows nothing.
const char* refusal(const struct stat& st) {
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return nullptr;
    struct stat null {};
    if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev)
        return nullptr;
    return "it is a terminal or other device, not a file, and the trace would be written onto it";
}

[[noreturn]] void cannotMake(const std::string& shown, const std::string& reason) {
    throw Fatal("Couldn't make the trace file " + shown + ": " + reason + "\n");
}

}  // namespace

void stopTrace() {
    Trace* trace = nullptr;
    {
        const InterruptsHeld held;
        trace = active.exchange(nullptr);
    }
    if (trace == nullptr) return;
    if (lineWatcher() == trace) watchLine(nullptr);
    if (printer().watcher() == trace) printer().watch(nullptr);
    trace->finish();
    anyFailed = anyFailed || trace->failed();
    delete trace;
}

void openTrace(const std::string& path) {
    stopTrace();
    const bool named = path != "-";
    const std::string shown = named ? "'" + path + "'" : "'-' (standard error)";
    int fd = -1;
    bool created = false;
    if (!named) {
        fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) cannotMake(shown, std::strerror(errno));
    } else {
        struct stat st {};
        // Looked at before it is opened: opening a serial port alone may change its
        // modem lines.
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists)
            if (const char* why = refusal(st); why != nullptr) cannotMake(shown, why);
        // Without O_NONBLOCK the open of a FIFO waits for a reader, silently.
        const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENXIO && exists && S_ISFIFO(st.st_mode))
            cannotMake(shown, "it is a FIFO that no program reads; start its reader first");
        if (fd < 0) cannotMake(shown, std::strerror(errno));
        if (const int now = ::fcntl(fd, F_GETFL); now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    struct stat st {};
    const char* why = ::fstat(fd, &st) != 0 ? std::strerror(errno) : refusal(st);
    if (why != nullptr) {
        const std::string reason = why;
        ::close(fd);
        if (created) ::unlink(path.c_str());
        cannotMake(shown, reason);
    }
    auto* trace = new Trace(fd, named ? path : "-", named, created);
    trace->noteFile(st);
    const InterruptsHeld held;
    active.store(trace);
}

void beginTrace(const std::string& port, unsigned rate) {
    Trace* trace = active.load();
    if (trace == nullptr) return;
    trace->begin(port, rate);
    watchLine(trace);
    printer().watch(trace);
}

bool traceFailed() {
    const Trace* trace = active.load();
    return anyFailed || (trace != nullptr && trace->failed());
}

void traceNotice(std::string_view text) {
    if (Trace* trace = active.load(); trace != nullptr && lineWatcher() == trace) trace->notice(text);
}

void traceSignal(int signal) noexcept {
    if (Trace* trace = active.load(); trace != nullptr) trace->signalled(signal);
}

bool isTraceFile(const struct stat& st) {
    const Trace* trace = active.load();
    if (trace == nullptr || !S_ISREG(st.st_mode)) return false;
    return trace->file().st_dev == st.st_dev && trace->file().st_ino == st.st_ino;
}

}  // namespace tidelink
