#include "trace/trace.h"

#include "link/line.h"

#include "testkit/fatal.h"
#include "testkit/files.h"
#include "testkit/trace_file.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

namespace tidelink {
namespace {

using namespace std::string_literals;
using testkit::hex;
using testkit::TraceItem;

// One step of an exchange as the line's hooks see it: bytes the host sends or takes, or
// the line standing idle.
struct Step {
    enum Kind { kSent, kReceived, kIdle } kind;
    std::string bytes = "";
};
Step sent(std::string b) { return {Step::kSent, std::move(b)}; }
Step received(std::string b) { return {Step::kReceived, std::move(b)}; }
Step idle() { return {Step::kIdle}; }

TraceItem to(std::string what, std::string_view bytes) { return {"->", std::move(what), hex(bytes)}; }
TraceItem from(std::string what, std::string_view bytes) { return {"<-", std::move(what), hex(bytes)}; }

// The exchanges that a get with a rejected block and a put do not show: refusals, an
// empty file followed by another, a bad end word, a fatal verdict, a block too long,
// bytes out of turn and a reply that stops halfway.
TEST(Trace, DecodesEachTurnOfTheExchange) {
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
        {"bytes out of turn, and a reply that stops halfway",
         {sent(testkit::kGetCwd), received("B:\\;zz"), sent(testkit::kList), received("a\tb"), idle(), received("c;")},
         {to("command CD", testkit::kGetCwd), from("reply \"B:\\\"", "B:\\;"),
          from("bytes from the Omnigo out of turn", "zz"), to("command LM", testkit::kList),
          from("reply \"a\\tb\" (so far)", "a\tb"), from("... reply \"a\\tbc\"", "c;")}},
        {"commands with two arguments and none",
         {sent(testkit::renCommand("a b", "c")), received(";"), sent(testkit::kDisconnect), received("x")},
         {to("command MV \"a b\" \"c\"", testkit::renCommand("a b", "c")), from("reply \"\"", ";"),
          to("disconnect EX", testkit::kDisconnect), from("answer to the disconnect", "x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScratchDir dir;
        startTrace((dir / "trace").string());
        LineWatcher* const trace = lineWatcher();
        ASSERT_NE(trace, nullptr);
        for (const Step& step : c.steps) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(step.bytes.data());
            if (step.kind == Step::kSent) trace->sent(bytes, step.bytes.size());
            if (step.kind == Step::kReceived)
                for (std::size_t i = 0; i < step.bytes.size(); ++i) trace->received(bytes[i]);
            if (step.kind == Step::kIdle) trace->idle();
        }
        stopTrace();
        EXPECT_EQ(lineWatcher(), nullptr);
        const std::vector<TraceItem> items = testkit::readTrace(dir / "trace");
        EXPECT_EQ(items.size(), c.items.size());
        for (std::size_t i = 0; i < std::min(items.size(), c.items.size()); ++i)
            EXPECT_EQ(items[i], c.items[i]) << "item " << i;
    }
}

TEST(Trace, AFileThatCannotBeMadeIsFatalAndNothingIsTraced) {
    testkit::ScratchDir dir;
    const std::string path = (dir / "no" / "trace").string();
    EXPECT_FATAL(startTrace(path), "Couldn't make the trace file '" + path + "': No such file or directory\n");
    EXPECT_EQ(lineWatcher(), nullptr);
}

}  // namespace
}  // namespace tidelink
