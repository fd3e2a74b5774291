#include "trace/decoder.h"

#include "link/device_commands.h"

#include <cstdio>

namespace tidelink {

namespace {

// CRC-16/XMODEM a bit at a time: the trace checks each block on its own, without the
// transfer's table, so that its "good" or "bad" is a second opinion.
std::uint16_t crcStep(std::uint16_t crc, unsigned char byte) {
    unsigned c = crc ^ static_cast<unsigned>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1;
    return static_cast<std::uint16_t>(c & 0xFFFF);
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

}  // namespace

From TraceDecoder::sideOf(Expect e) {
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

bool TraceDecoder::Block::take(unsigned char b) {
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
void TraceDecoder::Block::addData(unsigned char b) {
    ++data;
    crc = crcStep(crc, b);
}

// ---- Items -----------------------------------------------------------------------

void TraceDecoder::byte(From from, unsigned char b) {
    // The other side speaks: the item under way is over, complete or not. The host
    // then starts what it says next; the device's bytes out of turn are kept as they
    // come, until the host speaks.
    if (open_ && from != from_) cutShort();
    if (!open_ && continued_ && from != from_) continued_ = false;
    if (from == From::kHost && sideOf(expect_) == From::kDevice) expect_ = Expect::kCommand;
    if (!open_) begin(from);
    sink_.taken(b);
    ++itemBytes_;
    if (!outOfTurn()) step(b);
    if (open_ && sink_.full()) holdOver();
}

void TraceDecoder::begin(From from) {
    open_ = true;
    from_ = from;
    if (!continued_) {
        itemBytes_ = 0;
        text_.clear();
        number_ = 0;
        numberBytes_ = 0;
        block_ = Block {};
    }
}

// What has come of the item under way goes out; the rest follows as its continuation,
// with only the bytes and text that are new.
void TraceDecoder::holdOver() {
    if (!open_) return;
    emit(pendingLabel() + " (so far)", true);
    if (expect_ == Expect::kReply || expect_ == Expect::kName) text_.clear();
}

void TraceDecoder::finish() {
    if (open_) emit(pendingLabel() + (expect_ == Expect::kDisconnect || outOfTurn() ? "" : " (cut short)"), false);
}

void TraceDecoder::cutShort() { emit(pendingLabel() + (outOfTurn() ? "" : " (cut short)"), false); }

void TraceDecoder::emit(const std::string& what, bool more) {
    sink_.item(from_, continued_, what, more);
    open_ = false;
    continued_ = more;
}

// One switch for both: the kind alone is all a signal handler may write.
void TraceDecoder::label(TextSink& out, bool details) const {
    if (outOfTurn()) return out.put("bytes from the Omnigo out of turn");
    const auto text = [&](std::string_view kind) {
        out.put(kind);
        if (!details) return;
        out.put(" \"");
        out.escaped(text_);
        out.put('"');
    };
    switch (expect_) {
        case Expect::kCommand:
            return text("command");
        case Expect::kReply:
            return text("reply");
        case Expect::kDisconnect:
            return out.put("answer to the disconnect");
        case Expect::kName:
            return text("file name");
        case Expect::kDownBlock:
        case Expect::kUpBlock:
            out.put("block");
            if (!details) return;
            out.put(' ');
            out.number(blockNumber_);
            out.put(", ");
            out.number(block_.data);
            return out.put(" data bytes");
        default:
            return out.put("bytes");
    }
}

std::string TraceDecoder::pendingLabel() const {
    StringSink out;
    label(out, true);
    return out.text;
}

bool TraceDecoder::takeNumber(unsigned char b, unsigned bytes) {
    number_ |= static_cast<std::uint32_t>(b) << (8 * numberBytes_);
    return ++numberBytes_ == bytes;
}

// ---- The exchange ----------------------------------------------------------------

void TraceDecoder::done(const std::string& what, Expect next) {
    emit(what, false);
    expect_ = next;
}

void TraceDecoder::step(unsigned char b) {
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
void TraceDecoder::command(unsigned char b) {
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

void TraceDecoder::startFile(std::uint32_t size) {
    remaining_ = size;
    blockNumber_ = 1;
    sends_ = 0;
}

void TraceDecoder::blockByte(unsigned char b) {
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

void TraceDecoder::verdict(unsigned char b, Expect nextBlock, Expect endWord) {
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
}  // namespace tidelink
