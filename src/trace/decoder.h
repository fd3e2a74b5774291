// The trace's decoder: from the bytes that cross the line, each with its side, it tells
// what they are on the line (a device command, a reply, a transfer request, a file
// announcement, a block with its length, CRC check, verdict and resends, the end word
// and end answer). It follows the exchange from the host's own bytes, so it needs
// nothing from the code that runs the exchange, and it is a pure function of what it is
// fed: no file, no clock.
//
// Each byte goes on to an ItemSink, and once the item it belongs to is over, so does
// what that item is. An item cut short (the other side speaks, the trace ends) says so;
// one held over (the line stands idle, an event comes, the sink is full) goes out in
// parts, each with only its new bytes.
#pragma once

#include "trace/text_sink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidelink {

enum class From { kHost, kDevice };

// Where the decoder's items go.
class ItemSink {
public:
    // A byte of the item under way, as it comes.
    virtual void taken(unsigned char byte) = 0;
    // The item under way is over: `what` it is, said by `from`; `continued` when a part
    // of it went out before, `more` when this is only its part so far. Its bytes are
    // those taken since the last item.
    virtual void item(From from, bool continued, std::string_view what, bool more) = 0;
    // Whether the sink holds all it may of one item: the part so far goes out.
    virtual bool full() const = 0;

protected:
    ~ItemSink() = default;
};

class TraceDecoder {
public:
    explicit TraceDecoder(ItemSink& sink) : sink_(sink) {}
    TraceDecoder(const TraceDecoder&) = delete;
    TraceDecoder& operator=(const TraceDecoder&) = delete;

    // One byte from `from`.
    void byte(From from, unsigned char b);
    // What has come of the item under way goes out as its part so far.
    void holdOver();
    // The trace ends: the item under way goes out, cut short unless it may end so.
    void finish();

    // The item under way, for the signal path: an item's bytes are pending, sent by
    // from(), a part of it out already when continued().
    From from() const { return from_; }
    bool continued() const { return continued_; }
    // What the item under way is: its kind alone (a signal handler's words, fixed in
    // advance), or with `details` its text or block so far.
    void label(TextSink& out, bool details) const;

private:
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
    static From sideOf(Expect e);

    // A block as it crosses the line: start byte, data with its escapes, end byte, CRC
    // word. Its CRC is the trace's own, a bit at a time, not the transfer's table, so
    // that its "good" or "bad" is a second opinion.
    struct Block {
        std::size_t data = 0;   // data bytes, escapes undone
        std::uint16_t crc = 0;  // the CRC of those bytes
        bool escaped = false;   // the last byte was the escape byte
        bool ended = false;     // the end byte has come; the CRC word follows
        unsigned crcBytes = 0;
        std::uint16_t sentCrc = 0;

        // Takes one byte after the start byte; returns true once the CRC word is complete.
        bool take(unsigned char b);
        void addData(unsigned char b);
    };

    void begin(From from);
    void emit(const std::string& what, bool more);
    void cutShort();
    bool outOfTurn() const { return open_ && from_ != sideOf(expect_); }
    bool takeNumber(unsigned char b, unsigned bytes);
    std::string pendingLabel() const;
    void done(const std::string& what, Expect next);
    void step(unsigned char b);
    void command(unsigned char b);
    void startFile(std::uint32_t size);
    void blockByte(unsigned char b);
    void verdict(unsigned char b, Expect nextBlock, Expect endWord);

    ItemSink& sink_;
    Expect expect_ = Expect::kCommand;

    // The item under way.
    bool open_ = false;
    From from_ = From::kHost;
    std::size_t itemBytes_ = 0;  // bytes of the item so far, parts written out included
    std::string text_;           // a command's text, or a reply's or name's since the last part
    std::uint32_t number_ = 0;   // a size or word as it comes, low byte first
    unsigned numberBytes_ = 0;
    Block block_;
    bool continued_ = false;  // part of it went out already

    // The file under way.
    std::uint32_t remaining_ = 0;
    unsigned blockNumber_ = 1;
    unsigned sends_ = 0;  // how often the current block has gone
    std::size_t lastBlockData_ = 0;
    bool lastBlockGood_ = false;
    bool stray_ = false;  // a stray byte awaits its reject
};

}  // namespace tidelink
