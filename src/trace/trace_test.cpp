#include "trace/trace.h"
#include "trace/text_sink.h"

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

// The trace's own events (notices, a hang-up) stand in the file where they came, after
// what came of the item under way; the decoder's items are decoder_test.cpp's.
// An item's stamp keeps its eleven columns however long the run has gone on, so that
// the hex beside it stays in its column: decimals give way to digits.
TEST(Trace, StampKeepsItsColumnsAtAnyLengthOfRun) {
    const struct {
        double ms;
        const char* shown;
    } rows[] = {
        {0, "     0.000 "},           {12.3456, "    12.346 "},      {999999.9994, "999999.999 "},
        {999999.9996, "1000000.00 "}, {1000000, "1000000.00 "},      {12345678.94, "12345678.9 "},
        {123456789.4, " 123456789 "}, {9999999999.0, "9999999999 "}, {-5, "     0.000 "},
    };
    for (const auto& row : rows) {
        StringSink out;
        out.stamp(row.ms);
        EXPECT_EQ(out.text, row.shown) << row.ms;
    }
}

TEST(Trace, EventsStandWhereTheyCame) {
    testkit::ScratchDir dir;
    const std::filesystem::path path = begun(dir);
    play({sent(testkit::kList), received("a\xe9"), notice("\nNothing for a while.\nStill waiting.\n"), received("b;"),
          sent(testkit::kList), lost()});
    stopTrace();
    EXPECT_EQ(lineWatcher(), nullptr);
    const std::vector<TraceItem> expected = {to("command LM", testkit::kList),
                                             from("reply \"a\\xe9\" (so far)", "a\xe9"),
                                             {"**", "Nothing for a while.", ""},
                                             {"**", "Still waiting.", ""},
                                             from("... reply \"b\"", "b;"),
                                             to("command LM", testkit::kList),
                                             {"**", "the line is gone (read: the other end closed the line)", ""}};
    EXPECT_EQ(testkit::readTrace(path), expected);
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
// (the port did not open) leaves an older file as it was and no new one behind, even
// when a signal ends the run while the port opens.
TEST(Trace, TheFileChangesOnlyOnceTheTraceBegins) {
    testkit::ScratchDir dir;
    testkit::writeFile(dir / "old", "an older trace\n");
    openTrace((dir / "old").string());
    traceSignal(SIGINT);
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

// The signal's layout keeps the columns of every other item: the continued part of
// bytes out of turn ends its label at column 60, so its hex goes below it.
TEST(Trace, ASignalPutsTheHexBelowALabelThatReachesItsColumn) {
    testkit::ScratchDir dir;
    const std::filesystem::path path = begun(dir);
    play({sent(testkit::kList), received("x;" + std::string(4096 + 5, 'n'))});
    traceSignal(SIGTERM);
    const std::string text = testkit::readFile(path);
    stopTrace();
    EXPECT_NE(text.find("<- ... bytes from the Omnigo out of turn (so far)\n                | 6e 6e 6e 6e 6e\n"),
              std::string::npos)
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
}

}  // namespace
}  // namespace tidelink
