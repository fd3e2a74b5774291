#include "trace/decoder.h"

#include "testkit/trace_file.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidelink {
namespace {

using namespace std::string_literals;
using testkit::hex;
using testkit::TraceItem;

// What the decoder is fed: bytes the host sends or takes, or the line standing idle.
struct Step {
    enum Kind { kSent, kReceived, kIdle } kind;
    std::string bytes = "";
};
Step sent(std::string b) { return {Step::kSent, std::move(b)}; }
Step received(std::string b) { return {Step::kReceived, std::move(b)}; }
Step idle() { return {Step::kIdle}; }

TraceItem to(std::string what, std::string_view bytes) { return {"->", std::move(what), hex(bytes)}; }
TraceItem from(std::string what, std::string_view bytes) { return {"<-", std::move(what), hex(bytes)}; }

// The items as the decoder tells them, each with the bytes taken since the one before;
// full once it holds `most` bytes.
class Recorder final : public ItemSink {
public:
    explicit Recorder(std::size_t most = SIZE_MAX) : most_(most) {}
    void taken(unsigned char byte) override { bytes_ += static_cast<char>(byte); }
    void item(From side, bool continued, std::string_view what, bool) override {
        items.push_back(
            {side == From::kHost ? "->" : "<-", (continued ? "... " : "") + std::string(what), hex(bytes_)});
        bytes_.clear();
    }
    bool full() const override { return bytes_.size() >= most_; }

    std::vector<TraceItem> items;

private:
    std::size_t most_;
    std::string bytes_;
};

// Feeds `steps` to a decoder over `sink`, then ends the trace.
std::vector<TraceItem> decoded(const std::vector<Step>& steps, Recorder sink = Recorder()) {
    TraceDecoder decoder(sink);
    for (const Step& step : steps) {
        if (step.kind == Step::kIdle) decoder.holdOver();
        for (const char c : step.bytes)
            decoder.byte(step.kind == Step::kSent ? From::kHost : From::kDevice, static_cast<unsigned char>(c));
    }
    decoder.finish();
    return sink.items;
}

// The exchanges that a get with a rejected block and a put do not show: refusals, an
// empty file followed by another, a bad end word, a fatal verdict, a block too long,
// bytes out of turn and a reply that stops halfway.
TEST(TraceDecoder, TellsEachTurnOfTheExchange) {
    using testkit::block;
    using testkit::downloadRequest;
    using testkit::le16;
    using testkit::le32;
    using testkit::uploadRequest;
    const std::string big(1025, 'b');
    const struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<TraceItem> items;
    } cases[] = {
        {"download refused",
         {sent(downloadRequest("x")), received("\x00\x00"s), sent(testkit::kEbon), received("no;")},
         {to("command EBOFF", testkit::kEboff), to("transfer request: download \"x\"", "\033XF\x04x\x00"s),
          from("first byte of the answer (ignored)", "\x00"s), from("no more files (0x00)", "\x00"s),
          to("command EBON", testkit::kEbon), from("reply \"no\"", "no;")}},
        {"an empty file, then one of a byte",
         {sent(downloadRequest("a")),
          received("\x00\xff\x17"
                   "a\x00"s),
          sent("\xff"), received(le32(0)), received(le16(0)), sent("\x00"s),
          received("\xff\x17"
                   "b\x00"s),
          sent("\xff"), received(le32(1)), received(block("z")), sent("\xff"), received(le16(0xFFFF)), sent("\x01"),
          received("\x00"s)},
         {to("command EBOFF", testkit::kEboff),
          to("transfer request: download \"a\"",
             "\033XF\x04"
             "a\x00"s),
          from("first byte of the answer (ignored)", "\x00"s),
          from("a file follows", "\xff"),
          from("byte before the name (ignored)", "\x17"),
          from("file name \"a\"", "a\x00"s),
          to("accept the file", "\xff"),
          from("size 0 bytes", le32(0)),
          from("end word 0x0000", le16(0)),
          to("end answer 0x00", "\x00"s),
          from("a file follows", "\xff"),
          from("byte before the name (ignored)", "\x17"),
          from("file name \"b\"", "b\x00"s),
          to("accept the file", "\xff"),
          from("size 1 bytes", le32(1)),
          from("block 1, 1 data bytes, CRC " + testkit::crcText("z") + " good", block("z")),
          to("accept (block 1)", "\xff"),
          from("end word 0xffff (not 0: the file may be bad)", le16(0xFFFF)),
          to("end answer 0x01", "\x01"),
          from("no more files (0x00)", "\x00"s)}},
        {"a block longer than a block may be",
         {sent(downloadRequest("l")), received("\x00\xff\x17l\x00"s), sent("\xff"), received(le32(2000)),
          received(block(big)), sent("\x01")},
         {to("command EBOFF", testkit::kEboff), to("transfer request: download \"l\"", "\033XF\x04l\x00"s),
          from("first byte of the answer (ignored)", "\x00"s), from("a file follows", "\xff"),
          from("byte before the name (ignored)", "\x17"), from("file name \"l\"", "l\x00"s),
          to("accept the file", "\xff"), from("size 2000 bytes", le32(2000)),
          from("block 1, 1025 data bytes, CRC " + testkit::crcText(big) + " good, longer than a block may be",
               block(big)),
          to("reject (block 1), though its CRC is good", "\x01")}},
        {"upload refused",
         {sent(uploadRequest("r")), received("\x00"s), sent(testkit::kEbon), received("EB;")},
         {to("command EBOFF", testkit::kEboff), to("transfer request: upload as \"r\"", "\033XF\x01r\x00"s),
          from("upload refused (0x00)", "\x00"s), to("command EBON", testkit::kEbon), from("reply \"EB\"", "EB;")}},
        {"a verdict neither accept nor reject",
         {sent(uploadRequest("v")), received("\xff"), sent(le32(1)), sent(block("q")), received("\x02")},
         {to("command EBOFF", testkit::kEboff), to("transfer request: upload as \"v\"", "\033XF\x01v\x00"s),
          from("go-ahead for the upload", "\xff"), to("size 1 bytes", le32(1)),
          to("block 1, 1 data bytes, CRC " + testkit::crcText("q") + " good", block("q")),
          from("verdict 0x02 (block 1): neither accept nor reject", "\x02")}},
        {"bytes out of turn, and a reply that stops halfway: its rest comes as what is new",
         {sent(testkit::kGetCwd), received("B:\\;zz"), sent(testkit::kList), received("a\tb"), idle(), received("cd"),
          idle(), received("e;")},
         {to("command CD", testkit::kGetCwd), from("reply \"B:\\\"", "B:\\;"),
          from("bytes from the Omnigo out of turn", "zz"), to("command LM", testkit::kList),
          from("reply \"a\\tb\" (so far)", "a\tb"), from("... reply \"cd\" (so far)", "cd"),
          from("... reply \"e\"", "e;")}},
        {"bytes beyond ASCII escaped in the text, whole in the hex",
         {sent(testkit::renCommand("caf\xc3\xa9", "\xe9t\xe9")), received("\xff\x80\x7f\x01ok;")},
         {to("command MV \"caf\\xc3\\xa9\" \"\\xe9t\\xe9\"", testkit::renCommand("caf\xc3\xa9", "\xe9t\xe9")),
          from("reply \"\\xff\\x80\\x7f\\x01ok\"", "\xff\x80\x7f\x01ok;")}},
        {"commands with two arguments and none",
         {sent(testkit::renCommand("a b", "c")), received(";"), sent(testkit::kDisconnect), received("x")},
         {to("command MV \"a b\" \"c\"", testkit::renCommand("a b", "c")), from("reply \"\"", ";"),
          to("disconnect EX", testkit::kDisconnect), from("answer to the disconnect", "x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.steps), c.items);
    }
}

// An item that fills the sink goes out in parts, each with only its new bytes and text;
// one the other side or the end cuts short says so, unless it may end that way.
TEST(TraceDecoder, ItemsInPartsAndCutShort) {
    const struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t most;
        std::vector<TraceItem> items;
    } cases[] = {
        {"a reply longer than the sink holds",
         {sent(testkit::kList), received("abcdefg;")},
         4,
         {to("command LM", testkit::kList), from("reply \"abcd\" (so far)", "abcd"),
          from("... reply \"efg\"", "efg;")}},
        {"a reply cut short by the host's next command",
         {sent(testkit::kList), received("ab"), sent(testkit::kGetCwd)},
         SIZE_MAX,
         {to("command LM", testkit::kList), from("reply \"ab\" (cut short)", "ab"),
          to("command CD", testkit::kGetCwd)}},
        {"a block cut short by the end of the trace",
         {sent(testkit::uploadRequest("u")), received("\xff"), sent(testkit::le32(3)), sent("\x01zz")},
         SIZE_MAX,
         {to("command EBOFF", testkit::kEboff), to("transfer request: upload as \"u\"", "\033XF\x01u\x00"s),
          from("go-ahead for the upload", "\xff"), to("size 3 bytes", testkit::le32(3)),
          to("block 1, 2 data bytes (cut short)", "\x01zz")}},
        {"the answer to the disconnect may end with the trace",
         {sent(testkit::kDisconnect), received("by")},
         SIZE_MAX,
         {to("disconnect EX", testkit::kDisconnect), from("answer to the disconnect", "by")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.steps, Recorder(c.most)), c.items);
    }
}

}  // namespace
}  // namespace tidelink
