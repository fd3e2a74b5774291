// Batch mode: the commands from a file or standard input, against a scripted device.
#include <csignal>
#include <filesystem>
#include <functional>
#include <tuple>

#include "device_harness.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

// Batch mode: the commands from a file or standard input, each shown after the
// prompt, comments skipped, the answer to the last one shown too; the run stops at the
// first get or put that fails, and ends with status 1 after the disconnect.
struct BatchRow {
    const char* name;
    std::string commands;
    bool fromFile;                                                // -b FILE, else -b - and the commands on stdin
    std::function<::testing::AssertionResult(Tidelink&)> device;  // up to the end of the commands
    std::string shown;                                            // stdout after the first prompt
    int status;
    unsigned stopsAt;      // the line named on stderr, 0 for none
    std::string err = "";  // on stderr before the stop, for a run that disconnects
    bool disconnects = true;
};

// The device's side of a transfer, then the end of every transfer.
template <class Side, class... Args>
::testing::AssertionResult transfer(Tidelink& t, Side side, Args... args) {
    if (auto r = side(t.line, args...); !r) return r;
    return transferEnds(t);
}

class Batch : public ::testing::TestWithParam<BatchRow> {};

TEST_P(Batch, EchoesSkipsCommentsAndStopsAtAFailedTransfer) {
    const BatchRow& row = GetParam();
    ScratchDir files;
    writeFile(files / "cmds", row.commands);
    Tidelink::Options options;
    options.args = {"-b", row.fromFile ? (files / "cmds").string() : "-"};
    Tidelink t(options);
    writeFile(t.dir / "e.txt", "");
    ASSERT_TRUE(t.startUp());
    if (!row.fromFile) t.type(row.commands);
    t.endInput();
    ASSERT_TRUE(row.device(t));
    if (row.disconnects) {
        ASSERT_TRUE(t.line.expect(kDisconnect));
        ASSERT_TRUE(t.line.send("bye"));
    }
    EXPECT_EQ(t.wait(), row.status);
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(t.console(), kShownPrompt + row.shown + (row.disconnects ? kBye : ""));
    const std::string err = t.program().err();
    if (row.disconnects) {
        // The stop names the line by its number and as it was written.
        std::string written = row.commands;
        for (unsigned n = 1; n < row.stopsAt; ++n) written.erase(0, written.find('\n') + 1);
        written.erase(written.find_first_of("\r\n"));
        const std::string stop = "tidelink: the batch run stops at line " + std::to_string(row.stopsAt) + " (" +
                                 written + "): the transfer did not do all it was asked.\n";
        EXPECT_EQ(err, row.err + (row.stopsAt == 0 ? "" : stop));
    } else {
        EXPECT_EQ(err.find("batch run stops"), std::string::npos) << describe(err);
    }
}

std::vector<BatchRow> batchRuns() {
    return {
        // Transfers that work do not stop the run; names go byte for byte, whatever
        // their encoding; "#" lines, indented ones too, with blanks or tabs, are skipped
        // without a word, and so is a byte-order mark.
        BatchRow {"echo_comments_and_transfers_that_work",
                  "\xef\xbb\xbf# fetch the lot\nls\n   # indented\n\t # tabbed\n\nget E.TXT\nput e.txt\ncd "
                  "caf\xc3\xa9\ncd \xe9t\xe9\x01\n#\n",
                  true,
                  [](Tidelink& t) {
                      if (auto r = t.exchange(kList, "a.txt"); !r) return r;
                      if (auto r = t.exchange(kGetCwd, kCwd); !r) return r;
                      if (auto r = transfer(t, sendDownload, "E.TXT", "E.TXT", ""); !r) return r;
                      if (auto r = transfer(t, receiveUpload, "e.txt", ""); !r) return r;
                      if (auto r = t.exchange(cdCommand("caf\xc3\xa9"), "C1>"); !r) return r;
                      return t.exchange(cdCommand("\xe9t\xe9\x01"), "C2>");
                  },
                  "ls\na.txt \n" + kShownCwd + "get E.TXT\nGetting file 'E.TXT' (0 bytes)\n\n" + kShownCwd +
                      "put e.txt\nPutting file 'e.txt' (0 bytes) as 'e.txt'\n" + kShownCwd +
                      "cd caf\xc3\xa9\nC1> cd \xe9t\xe9\x01\nC2> ",
                  0, 0},
        // A byte-order mark is no part of the first command.
        BatchRow {"byte_order_mark_then_a_command",
                  "\xef\xbb\xbf"
                  "cd ARCHIVE\r\n",
                  true, [](Tidelink& t) { return t.exchange(cdCommand("ARCHIVE"), "A>"); }, "cd ARCHIVE\nA> ", 0, 0},
        // A file of comments alone still shows the first prompt, as a piped session does.
        BatchRow {"comments_alone", "# nothing to do today\n\t# really\n", true,
                  [](Tidelink&) { return ::testing::AssertionSuccess(); }, "", 0, 0},
        BatchRow {"crlf_commands_from_stdin_until_quit", "ls\r\n# a comment\r\nquit\r\nls\r\n", false,
                  [](Tidelink& t) { return t.exchange(kList, "a.txt"); }, "ls\na.txt quit\n", 0, 0},
        BatchRow {"get_the_device_refuses", "ls\nget NONE\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.exchange(kList, "a.txt"); !r) return r;
                      return transfer(t, refuseGet, "NONE");
                  },
                  "ls\na.txt get NONE\nCould not get file.\n" + kShownCwd, 1, 2,
                  "'NONE': the Omnigo sent no file for it (it answered 0x00 where a file begins).\n"},
        BatchRow {"put_of_a_file_that_cannot_be_opened", "# first\nput missing.txt\nls\n", true,
                  [](Tidelink& t) { return t.exchange(kGetCwd, kCwd); },
                  "put missing.txt\nCould not open 'missing.txt'.\n" + kShownCwd, 1, 2,
                  "'missing.txt': No such file or directory\n"},
        BatchRow {"put_the_device_refuses", "put e.txt\nls\n", false,
                  [](Tidelink& t) { return transfer(t, refusePut, "e.txt"); },
                  "put e.txt\nCould not put file.\n" + kShownCwd, 1, 1,
                  "'e.txt': the Omnigo refused it as 'e.txt' (it answered 0x00, not the go-ahead).\n"},
        // A file that cannot be kept is received and discarded, so that the device
        // goes on; the get has failed, and the run stops after it.
        BatchRow {"file_not_kept_stops_it_after_the_get", "get X\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.line.expect(downloadRequest("X")); !r) return r;
                      if (auto r = announce(t.line, ".profile", 1); !r) return r;
                      if (auto r = sendBlocks(t.line, "p"); !r) return r;
                      if (auto r = endFile(t.line); !r) return r;
                      if (auto r = t.line.send("\x00"s); !r) return r;
                      return transferEnds(t);
                  },
                  "get X\nGetting file '.profile' (1 bytes)\n#\n" + kShownCwd, 1, 1,
                  "Couldn't open local file '.profile'\nA name that begins with '.' is a hidden file here; none is "
                  "made from the Omnigo.\nIt is skipped: its blocks are accepted and discarded, and the get goes on "
                  "with the next file.\n"}};
}

INSTANTIATE_TEST_SUITE_P(Runs, Batch, ::testing::ValuesIn(batchRuns()), RowName());

// ---- The batch rule -----------------------------------------------------------------

// The device's side of a get of one file whose end word is `endWord`, and of the
// transfer's end.
::testing::AssertionResult sendsWithEndWord(Tidelink& t, const std::string& name, const std::string& body,
                                            unsigned endWord) {
    if (auto r = t.line.expect(downloadRequest(name)); !r) return r;
    if (auto r = announce(t.line, name, static_cast<std::uint32_t>(body.size())); !r) return r;
    if (auto r = sendBlocks(t.line, body); !r) return r;
    if (auto r = endFile(t.line, endWord, endWord == 0 ? '\x00' : '\x01'); !r) return r;
    if (auto r = t.line.send("\x00"s); !r) return r;  // no further file
    return transferEnds(t);
}

::testing::AssertionResult refreshes(Tidelink& t) { return t.exchange(kGetCwd, kCwd); }

// A local command asks nothing of the device: its last prompt is shown again.
::testing::AssertionResult asksNothing(Tidelink&) { return ::testing::AssertionSuccess(); }

// One kind of batch line. The run's folder holds e.txt and f.txt (empty), a.dat
// ("x"), "b c.dat" and the folder d.dat.
struct Kind {
    const char* name;
    std::string line;
    std::function<::testing::AssertionResult(Tidelink&)> device;  // its whole exchange, the prompt included
    std::string shown;     // after the echoed line: its output and the next prompt; "*" for any
    std::string why = "";  // the reason a stopped run gives; empty: the line never stops one
    std::string err = "";  // on stderr besides the stop, "*" for anything but nothing
    Tidelink::Options options = {};

    // The line as the stop line quotes it: as written, control bytes as \xNN.
    std::string quoted() const {
        std::string text;
        for (const char c : line) text += c == '\0' ? "\\x00"s : std::string(1, c);
        return text;
    }
};

std::vector<Kind> kinds() {
    return {
        // Failures the program can tell.
        {"unrecognized_word", "gett NOTES.TXT", refreshes, "Unrecognized command.\n" + kShownCwd,
         "unrecognized command"},
        {"usage_line", "cd", refreshes, "Usage: cd <dir>\n" + kShownCwd, "the command lacks its arguments"},
        {"refused_name", "del a!b", refreshes,
         "The Omnigo cannot take \"!\" in a name: it ends the name.\n" + kShownCwd, "a name the Omnigo cannot take"},
        {"nul_in_the_line", "del KEEP.TXT\0.bak"s, refreshes, "A line that holds a NUL byte is not run.\n" + kShownCwd,
         "the line holds a NUL byte"},
        {"lcd_fails", "lcd no-such-folder", asksNothing,
         "Could not change the local directory to 'no-such-folder'.\n" + kShownPrompt, "the local command failed",
         "no-such-folder: No such file or directory\n"},
        {"lls_fails", "lls no-such-file", asksNothing, kShownPrompt, "the local command failed", "*"},
        {"shell_command_fails", "!exit 3", asksNothing, kShownPrompt, "the local command failed"},
        {"shell_command_killed", "!kill -TERM $$", asksNothing, kShownPrompt, "the local command failed"},
        {"get_refused", "get NONE", [](Tidelink& t) { return transfer(t, refuseGet, "NONE"); },
         "Could not get file.\n" + kShownCwd, "the transfer did not do all it was asked",
         "'NONE': the Omnigo sent no file for it (it answered 0x00 where a file begins).\n"},
        {"get_not_kept",
         "get BIG.TXT",
         [](Tidelink& t) { return transfer(t, sendDownload, "BIG.TXT", "BIG.TXT", std::string(3000, 'b')); },
         "Getting file 'BIG.TXT' (3000 bytes)\n###\n" + kShownCwd,
         "the transfer did not do all it was asked",
         "Couldn't write local file 'BIG.TXT' (File too large): the file is incomplete and was not kept.\n",
         {.fileSizeLimit = 2048}},
        {"put_missing_file", "put missing.txt", refreshes, "Could not open 'missing.txt'.\n" + kShownCwd,
         "the transfer did not do all it was asked", "'missing.txt': No such file or directory\n"},
        {"put_refused", "put e.txt", [](Tidelink& t) { return transfer(t, refusePut, "e.txt"); },
         "Could not put file.\n" + kShownCwd, "the transfer did not do all it was asked",
         "'e.txt': the Omnigo refused it as 'e.txt' (it answered 0x00, not the go-ahead).\n"},
        {"put_remote_name_for_two", "put *.txt R.TXT", refreshes,
         "A remote name is for one file; '*.txt' matches 2.\n" + kShownCwd, "the transfer did not do all it was asked"},
        // Every match is tried, and the put fails when one did not go: a folder and a
        // name with a blank alike. The marks of a file end their line before the next.
        {"put_matches_refused", "put *.dat",
         [](Tidelink& t) {
             if (auto r = receiveUpload(t.line, "a.dat", "x"); !r) return r;
             if (auto r = t.exchange(kEbon, "EB"); !r) return r;
             return refreshes(t);
         },
         "Putting file 'a.dat' (1 bytes) as 'a.dat'\n#\n"
         "'b c.dat' is not sent: its name holds a blank, and no command could name it on the Omnigo. Put it "
         "alone, with a pattern that matches only it and a name without a blank.\n"
         "Could not open 'd.dat'.\n" +
             kShownCwd,
         "the transfer did not do all it was asked", "'d.dat': Is a directory, not a regular file\n"},
        // What the device answers is not judged, and a warning keeps the file: these go on.
        {"device_error_text", "del NOSUCH",
         [](Tidelink& t) { return t.exchange(delCommand("NOSUCH"), "File not found"); }, "File not found "},
        {"get_with_a_bad_end_word", "get E.TXT", [](Tidelink& t) { return sendsWithEndWord(t, "E.TXT", "e", 7); },
         "Getting file 'E.TXT' (1 bytes)\n#\n" + kShownCwd, "",
         "The Omnigo ended 'E.TXT' with the end word 0x0007, not 0, which says the file may be bad: it was kept as "
         "it arrived; check it.\n"},
        {"help", "help", refreshes, "*"},
    };
}

using BatchCase = std::tuple<Kind, bool, bool>;  // the kind, with "-", as the last line

class BatchRule : public ::testing::TestWithParam<BatchCase> {};

// The kind's line comes after a comment, and either ends the file or is followed by an
// ls. A failing line stops the run there, after its answer, with one line on stderr,
// the disconnect and exit status 1, and nothing of the ls reaches the device; with "-"
// in front (after blanks), and for a line that cannot fail, the run goes on. The
// answer to the last line is always shown.
TEST_P(BatchRule, StopsAtAFailureUnlessTheLineBeginsWithADash) {
    const auto& [kind, dash, last] = GetParam();
    ScratchDir files;
    const std::string written = (dash ? "  -" : "") + kind.line;
    writeFile(files / "cmds", "# a backup\n" + written + "\n" + (last ? "" : "ls\n"));
    Tidelink::Options options = kind.options;
    options.args = {"-b", (files / "cmds").string()};
    Tidelink t(options);
    for (const char* name : {"e.txt", "f.txt"}) writeFile(t.dir / name, "");
    writeFile(t.dir / "a.dat", "x");
    writeFile(t.dir / "b c.dat", "y");
    std::filesystem::create_directory(t.dir / "d.dat");
    ASSERT_TRUE(t.startUp());
    t.endInput();
    ASSERT_TRUE(kind.device(t));
    const bool stops = !kind.why.empty() && !dash;
    if (!stops && !last) {
        ASSERT_TRUE(t.exchange(kList, "a.txt"));
    }
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    EXPECT_EQ(t.wait(), stops ? 1 : 0);
    EXPECT_EQ(t.line.drain(), "");

    std::string out = t.console();
    const std::string echo = kShownPrompt + written + "\n";
    ASSERT_TRUE(out.starts_with(echo)) << describe(out);
    out.erase(0, echo.size());
    const std::string after = (stops || last ? "" : "ls\na.txt ") + kBye;
    if (kind.shown == "*")
        EXPECT_TRUE(out.ends_with(kShownCwd + after)) << describe(out);
    else
        EXPECT_EQ(out, kind.shown + after);
    const std::string stop =
        stops ? "tidelink: the batch run stops at line 2 (" + kind.quoted() + "): " + kind.why + ".\n" : "";
    const std::string err = t.program().err();
    if (kind.err == "*")
        EXPECT_TRUE(err.ends_with(stop) && err.size() > stop.size()) << describe(err);
    else
        EXPECT_EQ(err, kind.err + stop);
}

std::string caseName(const ::testing::TestParamInfo<BatchCase>& row) {
    return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "_dash" : "_plain") +
           (std::get<2>(row.param) ? "_last" : "_then_ls");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BatchRule,
                         ::testing::Combine(::testing::ValuesIn(kinds()), ::testing::Bool(), ::testing::Bool()),
                         caseName);

// The stop line quotes a long line by its first 60 bytes and "...", cut where a
// character of the locale's encoding ends, so that no lone byte of one reaches the
// terminal; a line of 60 bytes is quoted whole. A byte that is no character is \xnn.
TEST(BatchStopLine, QuotesALongLineUpToAWholeCharacter) {
    const std::string a53(53, 'a');
    const std::string a54(54, 'a');
    const struct {
        const char* name;
        std::string line;
        const char* locale;
        std::string quoted;
    } rows[] = {
        {"60 bytes", "gett " + a54 + "a", "C.UTF-8", "gett " + a54 + "a"},
        {"61 bytes", "gett " + a54 + "ab", "C.UTF-8", "gett " + a54 + "a..."},
        {"UTF-8 e-acute across the cut", "gett " + a54 + "\xc3\xa9z", "C.UTF-8", "gett " + a54 + "..."},
        {"UTF-8 euro sign across the cut", "gett " + a53 + "\xe2\x82\xacz", "C.UTF-8", "gett " + a53 + "..."},
        {"Latin-1 byte at the cut", "gett " + a54 + "\xe9zz", "C.UTF-8", "gett " + a54 + "\\xe9..."},
        {"the UTF-8 bytes under C", "gett " + a54 + "\xc3\xa9z", "C", "gett " + a54 + "\\xc3..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir files;
        writeFile(files / "cmds", row.line + "\n");
        Tidelink t({.args = {"-b", (files / "cmds").string()},
                    .environment = {"LC_ALL="s + row.locale, "LANG="s + row.locale}});
        ASSERT_TRUE(t.startUp());
        t.endInput();
        ASSERT_TRUE(refreshes(t));
        ASSERT_TRUE(t.line.expect(kDisconnect));
        ASSERT_TRUE(t.line.send("bye"));
        EXPECT_EQ(t.wait(), 1);
        EXPECT_EQ(t.program().err(),
                  "tidelink: the batch run stops at line 1 (" + row.quoted + "): unrecognized command.\n");
    }
}

// ---- Input that cannot be read, and lines too long ------------------------------

// A read error on the commands is no end of them: the session ends as at their end,
// with the disconnect, but says which input failed and why, and the exit status is 1.
// /proc/self/mem answers a read at its start with EIO.
struct UnreadableRow {
    const char* name;
    std::vector<std::string> args;
    std::string stdinPath;
    std::string source;  // as the message names it
};

class UnreadableInput : public ::testing::TestWithParam<UnreadableRow> {};

TEST_P(UnreadableInput, EndsTheSessionWithStatusOne) {
    const UnreadableRow& row = GetParam();
    Tidelink t({.args = row.args, .stdinPath = row.stdinPath});
    ASSERT_TRUE(t.startUp());
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(t.console(), kShownPrompt + kBye);
    EXPECT_EQ(t.program().err(),
              "tidelink: could not read the commands from " + row.source + ": Input/output error; the session ends.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnreadableInput,
    ::testing::Values(UnreadableRow {"batch_file", {"-b", "/proc/self/mem"}, "", "the batch file '/proc/self/mem'"},
                      UnreadableRow {"batch_from_stdin", {"-b", "-"}, "/proc/self/mem", "standard input"},
                      UnreadableRow {"piped", {}, "/proc/self/mem", "standard input"}),
    RowName());

// A line longer than 64 KiB is refused whole, and only its start is kept in memory; the
// reading goes on after its end, but a batch run stops there unless the line begins
// with "-". Its start is shown where a batch run shows a command.
struct LongLineRow {
    const char* name;
    std::string dash;
    bool batch;
};

class LongLine : public ::testing::TestWithParam<LongLineRow> {};

TEST_P(LongLine, IsRefusedWholeAndTheReadingGoesOn) {
    const LongLineRow& row = GetParam();
    ScratchDir files;
    const std::string line = row.dash + "cd " + std::string(10 << 20, 'a');  // 10 MB
    writeFile(files / "cmds", line + "\nls\n");
    Tidelink::Options options {.stdinPath = (files / "cmds").string()};
    if (row.batch) options.args = {"-b", "-"};
    Tidelink t(options);
    ASSERT_TRUE(t.startUp());
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    const bool stops = row.batch && row.dash.empty();
    if (!stops) {
        ASSERT_TRUE(t.exchange(kList, "a.txt"));
    }
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    EXPECT_EQ(t.wait(), stops ? 1 : 0);
    EXPECT_EQ(t.line.drain(), "");
    const std::string start = line.substr(0, 60) + "...";
    const std::string echoed = row.batch ? start + "\n" : "";
    EXPECT_EQ(t.console(),
              kShownPrompt + echoed + kShownCwd + (stops ? "" : (row.batch ? "ls\n" : "") + "a.txt "s) + kBye);
    const std::string refused = "A line longer than 65536 bytes is not run.\n";
    EXPECT_EQ(t.program().err(), refused + (stops ? "tidelink: the batch run stops at line 1 (" + start +
                                                        "): the line is longer than any command.\n"
                                                  : ""));
}

INSTANTIATE_TEST_SUITE_P(Sources, LongLine,
                         ::testing::Values(LongLineRow {"piped", "", false}, LongLineRow {"batch", "", true},
                                           LongLineRow {"batch_with_dash", "-", true}),
                         RowName());

// A line that never ends (/dev/zero) stops a batch run at once, within a small memory
// limit: the reader never holds more than the longest line it takes.
TEST(LongLine, EndlessLineStopsABatchRunInSmallMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#endif
    Tidelink t({.args = {"-b", "/dev/zero"}, .memoryLimit = 256ul << 20});
    ASSERT_TRUE(t.startUp());
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.line.expect(kDisconnect));
    ASSERT_TRUE(t.line.send("bye"));
    EXPECT_EQ(t.wait(), 1);
    const std::string err = t.program().err();
    EXPECT_TRUE(err.starts_with("A line longer than 65536 bytes is not run.\n") &&
                err.ends_with("): the line is longer than any command.\n"))
        << describe(err);
}

// ---- The trace and the commands --------------------------------------------------

// The trace never goes onto the file the commands come from, by any name: it would
// empty the script and then run its own lines as commands. The run ends before the
// port is opened, the script as it was.
struct TraceOverRow {
    const char* name;
    std::function<std::string(const ScratchDir&)> trace;  // its path, made to be the script
    bool batch;                                           // -b -, else the console, both from the script
    bool fromStdin = true;                                // else -b SCRIPT
};

class TraceOverInput : public ::testing::TestWithParam<TraceOverRow> {};

TEST_P(TraceOverInput, IsRefusedBeforeThePortIsOpened) {
    const TraceOverRow& row = GetParam();
    ScratchDir files;
    const std::string script = (files / "cmds").string();
    writeFile(script, "ls\n");
    const std::string trace = row.trace(files);
    Tidelink::Options options {.args = {"--trace", trace}};
    if (row.fromStdin) options.stdinPath = script;
    if (row.batch) options.args.insert(options.args.end(), {"-b", row.fromStdin ? "-" : script});
    Tidelink t(options);
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.program().err(), "Couldn't make the trace file '" + trace +
                                     "': it is where the commands are read from, which the trace would replace\n");
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(readFile(script), "ls\n");
}

std::string sameName(const ScratchDir& f) { return (f / "cmds").string(); }
std::string symlinkTo(const ScratchDir& f) {
    std::filesystem::create_symlink(f / "cmds", f / "link");
    return (f / "link").string();
}
std::string hardLinkTo(const ScratchDir& f) {
    std::filesystem::create_hard_link(f / "cmds", f / "hard");
    return (f / "hard").string();
}

INSTANTIATE_TEST_SUITE_P(Names, TraceOverInput,
                         ::testing::Values(TraceOverRow {"batch_file", sameName, true, false},
                                           TraceOverRow {"batch_file_by_a_symlink", symlinkTo, true, false},
                                           TraceOverRow {"batch_file_by_a_hard_link", hardLinkTo, true, false},
                                           TraceOverRow {"batch_from_stdin", sameName, true},
                                           TraceOverRow {"console_from_stdin", sameName, false}),
                         RowName());

// ---- Shell commands --------------------------------------------------------------

// When the commands come from standard input, a shell command gets /dev/null as its
// own: it cannot eat the commands after it, whether they come through a pipe or from a
// file longer than stdio's buffer, and the next line still runs.
struct PipedRow {
    const char* name;
    std::vector<std::string> args;
    bool fromFile;  // standard input is a file, else a pipe
    bool echoed;    // each command is shown after the prompt (batch mode)
};

class PipedShell : public ::testing::TestWithParam<PipedRow> {};

TEST_P(PipedShell, ReadsNoneOfTheCommands) {
    const PipedRow& row = GetParam();
    const std::string shell = "!echo read $(wc -c) bytes";
    const std::string ls = "ls" + std::string(5000, ' ');  // the blanks are ignored, past 4 KB
    ScratchDir files;
    writeFile(files / "cmds", shell + "\n" + ls + "\n");
    Tidelink t({.args = row.args, .stdinPath = row.fromFile ? (files / "cmds").string() : ""});
    ASSERT_TRUE(t.startUp());
    if (!row.fromFile) {
        t.type(readFile(files / "cmds"));
        t.endInput();
    }
    ASSERT_TRUE(t.exchange(kList, "a.txt"));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + (row.echoed ? shell + "\n" : "") + "read 0 bytes\n" + kShownPrompt +
                               (row.echoed ? ls + "\n" : "") + "a.txt " + kBye);
}

INSTANTIATE_TEST_SUITE_P(Sources, PipedShell,
                         ::testing::Values(PipedRow {"piped", {}, false, false},
                                           PipedRow {"stdin_from_a_file", {}, true, false},
                                           PipedRow {"batch_from_stdin", {"-b", "-"}, false, true},
                                           PipedRow {"batch_from_stdin_from_a_file", {"-b", "-"}, true, true}),
                         RowName());

// The program ignores SIGPIPE and SIGXFSZ for itself; a shell command starts with both
// at their defaults, so that `yes | head -1` ends quietly.
TEST(ShellCommand, StartsWithSigpipeAndSigxfszAtTheirDefaults) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("!grep SigIgn /proc/self/status\n!yes | head -1\n");
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    const std::string out = t.console();
    const std::size_t at = out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << describe(out);
    const unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE came ignored";
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << "SIGXFSZ came ignored";
    EXPECT_NE(out.find(kShownPrompt + "y\n" + kShownPrompt), std::string::npos) << describe(out);
    EXPECT_EQ(t.program().err(), "");
}

// At a terminal "!" alone starts the user's shell there, as before.
TEST(ShellCommand, AloneAtATerminalStartsTheUsersShell) {
    ScratchDir home;
    writeFile(home / "shell", "#!/bin/sh\necho \"a shell on $(tty)\"\n");
    std::filesystem::permissions(home / "shell", std::filesystem::perms::owner_all);
    TerminalSession t("C", kPrompt, {"SHELL=" + (home / "shell").string()});
    t.run.type("!\r");
    ASSERT_TRUE(t.run.shows("a shell on " + t.run.console.slavePath()));
    ASSERT_TRUE(t.run.shows(kPrompt, 2));  // the device's last prompt again, not asked for
    ASSERT_TRUE(t.quit());
}

}  // namespace
}  // namespace e2e
