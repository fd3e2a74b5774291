// Batch mode: the commands from a file or standard input, against a scripted device.
#include <functional>

#include "device_harness.h"

namespace e2e {
namespace {

// Batch mode: the commands from a file or standard input, each shown after the
// prompt, comments skipped; the run stops at the first get or put that fails, and
// ends with status 1 after the disconnect (a fatal error ends it as ever, at once).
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
        const std::string stop =
            "tidelink: the batch run stops at line " + std::to_string(row.stopsAt) + ": the transfer failed.\n";
        EXPECT_EQ(err, row.err + (row.stopsAt == 0 ? "" : stop));
    } else {
        EXPECT_EQ(err.find("batch run stops"), std::string::npos) << describe(err);
    }
}

std::vector<BatchRow> batchRuns() {
    return {
        // Transfers that work do not stop the run; names go byte for byte, whatever
        // their encoding; "#" lines, indented ones too, are skipped without a word.
        BatchRow {"echo_comments_and_transfers_that_work",
                  "# fetch the lot\nls\n   # indented\n\nget E.TXT\nput e.txt\ncd caf\xc3\xa9\ncd \xe9t\xe9\x01\n#\n",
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
                      "cd caf\xc3\xa9\nC1> cd \xe9t\xe9\x01\n",
                  0, 0},
        BatchRow {"crlf_commands_from_stdin_until_quit", "ls\r\n# a comment\r\nquit\r\nls\r\n", false,
                  [](Tidelink& t) { return t.exchange(kList, "a.txt"); }, "ls\na.txt quit\n", 0, 0},
        BatchRow {"get_the_device_refuses", "ls\nget NONE\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.exchange(kList, "a.txt"); !r) return r;
                      return transfer(t, refuseGet, "NONE");
                  },
                  "ls\na.txt get NONE\nCould not get file.\n", 1, 2},
        BatchRow {"put_of_a_file_that_cannot_be_opened", "# first\nput missing.txt\nls\n", true,
                  [](Tidelink& t) { return t.exchange(kGetCwd, kCwd); },
                  "put missing.txt\nCould not open 'missing.txt'.\n", 1, 2,
                  "'missing.txt': No such file or directory\n"},
        BatchRow {"put_the_device_refuses", "put e.txt\nls\n", false,
                  [](Tidelink& t) { return transfer(t, refusePut, "e.txt"); }, "put e.txt\nCould not put file.\n", 1,
                  1},
        BatchRow {"fatal_error_ends_it_at_once", "get X\nls\n", false,
                  [](Tidelink& t) {
                      if (auto r = t.line.expect(downloadRequest("X")); !r) return r;
                      return announce(t.line, ".profile", 1);
                  },
                  "get X\nGetting file '.profile' (1 bytes)\n", 1, 0, "", false}};
}

INSTANTIATE_TEST_SUITE_P(Runs, Batch, ::testing::ValuesIn(batchRuns()), RowName());

}  // namespace
}  // namespace e2e
