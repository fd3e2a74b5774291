// Words past what a command takes: ignored on the line as ever, but said on standard
// error; a batch run refuses such a line before anything is sent and stops there,
// unless the line begins with "-".
#include <filesystem>
#include <functional>
#include <tuple>

#include "device_harness.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

::testing::AssertionResult answers(PseudoTerminal& line, std::string_view command, std::string_view reply) {
    if (auto r = line.expect(command); !r) return r;
    return line.send(std::string(reply) + ";");
}

// A line with words the command ignores, run in a folder holding e.txt (empty) and
// docs/, and HID.TXT ("old").
struct IgnoredRow {
    const char* name;
    std::string line;
    std::function<::testing::AssertionResult(PseudoTerminal&)> device;  // when it runs, to its next prompt
    std::string err;                                                    // the line on stderr
};

std::vector<IgnoredRow> ignoredRows() {
    // A local command asks nothing of the device: its last prompt is shown again.
    auto asksNothing = [](PseudoTerminal&) { return ::testing::AssertionSuccess(); };
    return {
        {"ls", "ls -l  *.txt", [](PseudoTerminal& l) { return answers(l, kList, kCwd); },
         "Ignored '-l  *.txt': ls takes no arguments (ls/dir).\n"},
        {"cd", "cd  two   words ", [](PseudoTerminal& l) { return answers(l, cdCommand("two"), kCwd); },
         "Ignored 'words': cd takes one argument (cd <dir>).\n"},
        {"del", "del my notes.txt", [](PseudoTerminal& l) { return answers(l, delCommand("my"), kCwd); },
         "Ignored 'notes.txt': del takes one argument (del <file>).\n"},
        {"ren", "REN a b c", [](PseudoTerminal& l) { return answers(l, renCommand("a", "b"), kCwd); },
         "Ignored 'c': REN takes two arguments (ren <from> <to>).\n"},
        {"copy", "copy a b c  d", [](PseudoTerminal& l) { return answers(l, copyCommand("a", "b"), kCwd); },
         "Ignored 'c  d': copy takes two arguments (copy <from> <to>).\n"},
        {"mkdir", "mkdir new dir", [](PseudoTerminal& l) { return answers(l, mkdirCommand("new"), kCwd); },
         "Ignored 'dir': mkdir takes one argument (mkdir <name>).\n"},
        {"rmdir", "rmdir old dir", [](PseudoTerminal& l) { return answers(l, rmdirCommand("old"), kCwd); },
         "Ignored 'dir': rmdir takes one argument (rmdir <name>).\n"},
        {"get", "get HID.TXT HID-new.TXT",
         [](PseudoTerminal& l) {
             if (auto r = sendDownload(l, "HID.TXT", "HID.TXT", "new"); !r) return r;
             return transferEnds(l);
         },
         "Ignored 'HID-new.TXT': get takes one argument (get <file>).\n"},
        {"put", "put e.txt R.TXT more",
         [](PseudoTerminal& l) {
             if (auto r = receiveUpload(l, "R.TXT", ""); !r) return r;
             return transferEnds(l);
         },
         "Ignored 'more': put takes one or two arguments (put <file> [<rmt>]).\n"},
        {"lcd", "lcd docs old", asksNothing, "Ignored 'old': lcd takes at most one argument (lcd [<dir>|-]).\n"},
        {"quit", "quit now", [](PseudoTerminal&) { return ::testing::AssertionSuccess(); },
         "Ignored 'now': quit takes no arguments (quit/<CTRL-D>).\n"},
        // What is shown names the words exactly and sends the terminal no control: under
        // C every byte beyond ASCII is \xnn too.
        {"bytes_beyond_ascii", "del a caf\xc3\xa9 \xe9\x01\x1b[2J",
         [](PseudoTerminal& l) { return answers(l, delCommand("a"), kCwd); },
         "Ignored 'caf\\xc3\\xa9 \\xe9\\x01\\x1b[2J': del takes one argument (del <file>).\n"},
    };
}

// Bytes as a message shows them under C: each one that is not printable ASCII as \xnn.
std::string shownUnderC(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += b >= 0x20 && b < 0x7f ? std::string(1, c) : std::string(hex);
    }
    return out;
}

enum class Source { kTerminal, kPiped, kBatch, kBatchWithDash };

using IgnoredCase = std::tuple<IgnoredRow, Source>;

class IgnoredWords : public ::testing::TestWithParam<IgnoredCase> {};

void prepare(const ScratchDir& dir) {
    writeFile(dir / "e.txt", "");
    writeFile(dir / "HID.TXT", "old");
    std::filesystem::create_directory(dir / "docs");
}

bool quits(const IgnoredRow& row) { return std::string_view(row.name) == "quit"; }

// At a terminal and on a pipe the line runs as the words it takes, and the rest is
// named on stderr; the session ends as ever.
TEST_P(IgnoredWords, AreSaidAndStopABatchRun) {
    const auto& [row, source] = GetParam();
    if (source == Source::kTerminal) {
        TerminalSession t("C", kPrompt);
        prepare(t.dir);
        t.run.type(row.line + "\r");
        ASSERT_TRUE(row.device(t.line));
        if (!quits(row)) {
            ASSERT_TRUE(std::string_view(row.name) == "lcd" ? t.run.shows(kPrompt, 2) : t.run.shows(kCwd));
            ASSERT_TRUE(t.quit());
        } else {
            ASSERT_TRUE(t.line.expect(kDisconnect));
            EXPECT_EQ(t.run.wait(), 0);
        }
        EXPECT_EQ(t.run.err(), row.err);
        return;
    }
    ScratchDir files;
    const bool batch = source != Source::kPiped;
    const std::string written = (source == Source::kBatchWithDash ? "-" : "") + row.line;
    writeFile(files / "cmds", written + "\n");
    Tidelink::Options options {.environment = {"LC_ALL=C"}};
    if (batch) options.args = {"-b", (files / "cmds").string()};
    Tidelink t(options);
    prepare(t.dir);
    ASSERT_TRUE(t.startUp());
    if (!batch) t.type(row.line + "\n");
    t.endInput();
    if (!batch) {
        ASSERT_TRUE(row.device(t.line));
    } else {
        // Refused: nothing of it goes to the device, and the prompt is refreshed.
        ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    }
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    const bool stops = source == Source::kBatch;
    EXPECT_EQ(t.wait(), stops ? 1 : 0);
    EXPECT_EQ(t.line.drain(), "");
    const std::string stop = "tidelink: the batch run stops at line 1 (" + shownUnderC(row.line) +
                             "): the command has more words than it takes.\n";
    EXPECT_EQ(t.program().err(), row.err + (stops ? stop : ""));
    // The get that ran replaced the file it named, as the user asked; a refused one did not.
    EXPECT_EQ(readFile(t.dir / "HID.TXT"), batch || row.line.find("HID") == std::string::npos ? "old" : "new");
}

std::string ignoredName(const ::testing::TestParamInfo<IgnoredCase>& row) {
    static const char* const kSources[] = {"terminal", "piped", "batch", "batch_with_dash"};
    return std::string(std::get<0>(row.param).name) + "_" + kSources[static_cast<int>(std::get<1>(row.param))];
}

// Every row from every source; at a terminal control bytes are keys to the line
// editor, so the row of other bytes is typed only where lines are read as bytes.
std::vector<IgnoredCase> ignoredCases() {
    std::vector<IgnoredCase> cases;
    for (const IgnoredRow& row : ignoredRows())
        for (const Source source : {Source::kTerminal, Source::kPiped, Source::kBatch, Source::kBatchWithDash})
            if (source != Source::kTerminal || std::string_view(row.name) != "bytes_beyond_ascii")
                cases.emplace_back(row, source);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, IgnoredWords, ::testing::ValuesIn(ignoredCases()), ignoredName);

}  // namespace
}  // namespace e2e
