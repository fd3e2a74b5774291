#include "trace/trace.h"

#include "link/line.h"

#include "testkit/fatal.h"
#include "testkit/files.h"
#include "testkit/trace_file.h"
#include "testkit/wire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace tidelink {
namespace {

using namespace std::string_literals;
using testkit::hex;
using testkit::TraceItem;

// One step of an exchange as the line's hooks see it: bytes the host sends or takes, the
// line standing idle or gone, or a notice the user is given.
struct Step {
    enum Kind { kSent, kReceived, kIdle, kLost, kNotice } kind;
    std::string bytes = "";
};
Step sent(std::string b) { return {Step::kSent, std::move(b)}; }
Step received(std::string b) { return {Step::kReceived, std::move(b)}; }
Step idle() { return {Step::kIdle}; }
Step lost() { return {Step::kLost}; }
Step notice(std::string text) { return {Step::kNotice, std::move(text)}; }

void play(const std::vector<Step>& steps) {
    LineWatcher* const trace = lineWatcher();
    ASSERT_NE(trace, nullptr);
    for (const Step& step : steps) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(step.bytes.data());
        if (step.kind == Step::kSent) trace->sent(bytes, step.bytes.size());
        if (step.kind == Step::kReceived)
            for (std::size_t i = 0; i < step.bytes.size(); ++i) trace->received(bytes[i]);
        if (step.kind == Step::kIdle) trace->idle();
        if (step.kind == Step::kLost) trace->lost("read: ", 0);
        if (step.kind == Step::kNotice) traceNotice(step.bytes);
    }
}

// A trace begun in `dir`, as the session begins one once the port is open.
std::filesystem::path begun(const testkit::ScratchDir& dir) {
    const std::filesystem::path path = dir / "trace";
    openTrace(path.string());
    beginTrace("/dev/ttyUSB0", 19200);
    return path;
}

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
        {"notices and a hang-up stand where they came, after what came before them",
         {sent(testkit::kList), received("a\xe9"), notice("\nNothing for a while.\nStill waiting.\n"), received("b;"),
          sent(testkit::kList), lost()},
         {to("command LM", testkit::kList),
          from("reply \"a\\xe9\" (so far)", "a\xe9"),
          {"**", "Nothing for a while.", ""},
          {"**", "Still waiting.", ""},
          from("... reply \"b\"", "b;"),
          to("command LM", testkit::kList),
          {"**", "the line is gone (read: the other end closed the line)", ""}}},
        {"commands with two arguments and none",
         {sent(testkit::renCommand("a b", "c")), received(";"), sent(testkit::kDisconnect), received("x")},
         {to("command MV \"a b\" \"c\"", testkit::renCommand("a b", "c")), from("reply \"\"", ";"),
          to("disconnect EX", testkit::kDisconnect), from("answer to the disconnect", "x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScratchDir dir;
        const std::filesystem::path path = begun(dir);
        play(c.steps);
        stopTrace();
        EXPECT_EQ(lineWatcher(), nullptr);
        const std::vector<TraceItem> items = testkit::readTrace(path);
        EXPECT_EQ(items.size(), c.items.size());
        for (std::size_t i = 0; i < std::min(items.size(), c.items.size()); ++i)
            EXPECT_EQ(items[i], c.items[i]) << "item " << i;
    }
}

TEST(Trace, AFileThatCannotBeMadeIsFatalAndNothingIsTraced) {
    testkit::ScratchDir dir;
    const std::string path = (dir / "no" / "trace").string();
    EXPECT_FATAL(openTrace(path), "Couldn't make the trace file '" + path + "': No such file or directory\n");
    beginTrace("/dev/ttyUSB0", 19200);
    EXPECT_EQ(lineWatcher(), nullptr);
}

// The header names the program, the port, the rate and when the trace began; what the
// file held before is gone only once the trace begins, and a trace that never begins
// (the port did not open) leaves an older file as it was and no new one behind.
TEST(Trace, TheFileChangesOnlyOnceTheTraceBegins) {
    testkit::ScratchDir dir;
    testkit::writeFile(dir / "old", "an older trace\n");
    openTrace((dir / "old").string());
    stopTrace();
    EXPECT_EQ(testkit::readFile(dir / "old"), "an older trace\n");
    openTrace((dir / "new").string());
    stopTrace();
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    openTrace((dir / "old").string());
    beginTrace("/dev/tty\xe9", 9600);
    stopTrace();
    const std::string text = testkit::readFile(dir / "old");
    EXPECT_TRUE(text.starts_with("# tidelink line trace of \"/dev/tty\\xe9\" at 9600 bit/s, begun 2")) << text;
    EXPECT_NE(text.find("\n# Written by tidelink "), std::string::npos) << text;
    EXPECT_EQ(text.find("older"), std::string::npos);
}

// A reply that trickles in, written out at each idle moment, and one that floods in with
// no pause: the trace grows with the bytes, not with the bursts, and a flood goes out
// as it comes instead of piling up.
TEST(Trace, SizeFollowsTheBytesWhateverTheBursts) {
    constexpr std::size_t kBytes = 100000;
    const std::string reply(kBytes, 'g');
    for (const std::size_t bursts : {std::size_t {1}, std::size_t {10}, std::size_t {1000}}) {
        SCOPED_TRACE(bursts);
        testkit::ScratchDir dir;
        const std::filesystem::path path = begun(dir);
        std::vector<Step> steps = {sent(testkit::kList)};
        const std::size_t each = kBytes / bursts;
        for (std::size_t at = 0; at < kBytes; at += each) {
            steps.push_back(received(reply.substr(at, each)));
            if (bursts > 1) steps.push_back(idle());
        }
        play(steps);
        // Three characters of hex and one of text for each byte, and a line for each
        // item: far less than one copy of all that came for every burst.
        const auto written = std::filesystem::file_size(path);
        EXPECT_GE(written, 3 * kBytes) << "a flood is written out as it comes";
        play({received(";")});
        stopTrace();
        const auto size = std::filesystem::file_size(path);
        EXPECT_LE(size, 5 * kBytes + 100 * bursts + 1000);
        std::string text;
        for (const TraceItem& item : testkit::readTrace(path)) {
            if (item.way != "<-") continue;
            const std::size_t quote = item.what.find('"');
            text += item.what.substr(quote + 1, item.what.find('"', quote + 1) - quote - 1);
        }
        EXPECT_TRUE(text == reply) << "the reply's text, told in parts, is not the reply";
    }
}

// A signal ends the run with an item under way: the handler's path writes what came of
// it and the signal after every item before it.
TEST(Trace, ASignalWritesWhatIsPendingAndItself) {
    testkit::ScratchDir dir;
    const std::filesystem::path path = begun(dir);
    play({sent(testkit::kList), received("half")});
    traceSignal(SIGTERM);
    const std::string text = testkit::readFile(path);
    stopTrace();
    std::ofstream(dir / "at_the_signal") << text;
    const std::vector<TraceItem> items = testkit::readTrace(dir / "at_the_signal");
    const std::vector<TraceItem> expected = {
        to("command LM", testkit::kList), from("reply (so far)", "half"), {"**", "SIGTERM: the run ends here", ""}};
    EXPECT_EQ(items, expected);
}

}  // namespace
}  // namespace tidelink
