// get: the download exchange over a scripted device, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <tuple>

#include "device_harness.h"

namespace e2e {
namespace {

// This machine's name as a download's temporary file holds it: each byte that is not
// a letter, a digit, '.', '_' or '-' as '_'.
std::string hostPart() {
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string part(host);
    for (char& c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    return part.empty() ? "localhost" : part;
}

// What follows the reason when a file cannot be made and is drained.
const std::string kSkipped =
    "It is skipped: its blocks are accepted and discarded, and the get goes on with the next file.\n";

// No further file, EBON and its reply, the prompt refresh, the shut-down.
::testing::AssertionResult finish(Tidelink& t) {
    if (auto sent = t.line.send("\x00"s); !sent) return sent;
    return afterTransfer(t);
}

// The same, for a session in which a file was not saved: it ends as usual, with exit
// status 1 and nothing more on the line.
::testing::AssertionResult finishNotSaved(Tidelink& t) {
    if (auto sent = t.line.send("\x00"s); !sent) return sent;
    if (auto ended = transferEnds(t); !ended) return ended;
    if (auto ex = t.exchange(kDisconnect, "bye"); !ex) return ex << " (disconnect)";
    if (const Exit exit = t.wait(); exit != 1)
        return ::testing::AssertionFailure() << ::testing::PrintToString(exit) << ", expected status 1";
    if (const std::string more = t.line.drain(); !more.empty())
        return ::testing::AssertionFailure() << "after the disconnect the line got " << describe(more);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult requestGet(Tidelink& t, std::string_view typed) {
    if (auto up = t.startUp(); !up) return up;
    t.type("get "s + std::string(typed) + "\n");
    t.endInput();
    return t.line.expect(downloadRequest(typed)) << " (download request)";
}

TEST(Download, OneFileAsTheDeviceSendsIt) {
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "x"));
    ASSERT_TRUE(announce(t.line, "x", 3));
    ASSERT_TRUE(t.line.send("\x01\x41\x03\x05\xff\x02\x0f\x52"));
    ASSERT_TRUE(t.line.expect("\xff"));
    // The mark is on the console before the next block comes.
    ASSERT_TRUE(t.program().waitForOutput("(3 bytes)\n#")) << describe(t.program().out());
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Getting file 'x' (3 bytes)\n#\n" + kShownCwd + kBye);
    EXPECT_EQ(readFile(t.dir / "x"), "\x41\x02\xff");
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"x"});
    EXPECT_EQ(t.program().err(), "");
}

// What the device sends after the size, what the host must answer to each
// piece, and what ends up in the file.
struct Exchange {
    std::string device;
    std::string host;
};

struct BlockRow {
    const char* name;
    std::uint32_t size;
    std::vector<Exchange> blocks;
    std::string marks;
    std::string content;
    unsigned endWord = 0;
    char endAnswer = '\0';
    std::string err = "";  // the whole of standard error
};

// Data whose CRC word has both bytes in 0x01..0x03, which are never escaped.
std::string dataWithCrcBytesBelow4() {
    for (unsigned n = 0;; ++n) {
        const std::string data = {'c', static_cast<char>(n >> 8), static_cast<char>(n)};
        const unsigned crc = crc16(data);
        if ((crc & 0xFF) >= 1 && (crc & 0xFF) <= 3 && (crc >> 8) >= 1 && (crc >> 8) <= 3) return data;
    }
}

const std::string kAccepted(1, kAccept);
const std::string kRejected(1, kReject);

BlockRow escapeExample() {
    const std::string data = "\x00\x01\x02\x03\x04\xff"s;
    return {"escape_example",
            6,
            {{"\x01"
              "\x00\x03\x04\x03\x05\x03\x06\x04\xff"
              "\x02"s +
                  le16(crc16(data)),
              kAccepted}},
            "#",
            data};
}

BlockRow oversizeBlock() {
    const std::string body = patterned(1030);
    return {"block_over_1024_bytes_rejected",
            1030,
            {{block(patterned(1025)), kRejected},
             {block(body.substr(0, 1024)), kAccepted},
             {block(body.substr(1024)), kAccepted}},
            "x##",
            body};
}

class DownloadBlocks : public ::testing::TestWithParam<BlockRow> {};

TEST_P(DownloadBlocks, AreAnsweredAndStored) {
    const BlockRow& row = GetParam();
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "f"));
    ASSERT_TRUE(announce(t.line, "f", row.size));
    for (const auto& piece : row.blocks) {
        ASSERT_TRUE(t.line.send(piece.device));
        ASSERT_TRUE(t.line.expect(piece.host)) << "answer to " << describe(piece.device);
    }
    ASSERT_TRUE(endFile(t.line, row.endWord, row.endAnswer));
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Getting file 'f' (" + std::to_string(row.size) + " bytes)\n" + row.marks +
                               "\n" + kShownCwd + kBye);
    EXPECT_EQ(readFile(t.dir / "f"), row.content);
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"f"});
    // A file kept although it is not what was announced is told on stderr, whatever it is.
    EXPECT_EQ(t.program().err(), row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DownloadBlocks,
    ::testing::Values(
        BlockRow {"empty_file", 0, {}, "", ""}, escapeExample(),
        BlockRow {"raw_01_is_data_and_03_02_is_ff",
                  2,
                  {{"\x01"
                    "\x01"
                    "\x03\x02"
                    "\x02" +
                        le16(crc16("\x01\xff")),
                    kAccepted}},
                  "#",
                  "\x01\xff"},
        BlockRow {"crc_word_bytes_01_to_03_not_escaped",
                  3,
                  {{block(dataWithCrcBytesBelow4()), kAccepted}},
                  "#",
                  dataWithCrcBytesBelow4()},
        BlockRow {"all_byte_values", 256, {{block(allByteValues()), kAccepted}}, "#", allByteValues()},
        BlockRow {
            "empty_block_adds_nothing", 1, {{"\x01\x02\x00\x00"s, kAccepted}, {block("a"), kAccepted}}, "##", "a"},
        BlockRow {"block_beyond_the_size_kept_whole",
                  2,
                  {{block("abc"), kAccepted}},
                  "#",
                  "abc",
                  0,
                  '\0',
                  "'f' came with 3 bytes, 1 more than the 2 announced: its last block ran past the size; it was "
                  "kept as it arrived, check its end.\n"},
        BlockRow {"full_block_beyond_the_size_kept_whole",
                  1025,
                  {{block(patterned(1024)), kAccepted}, {block(patterned(1024, 2)), kAccepted}},
                  "##",
                  patterned(1024) + patterned(1024, 2),
                  0,
                  '\0',
                  "'f' came with 2048 bytes, 1023 more than the 1025 announced: its last block ran past the "
                  "size; it was kept as it arrived, check its end.\n"},
        BlockRow {"bad_crc_rejected_then_written_once",
                  4,
                  {{block("data", 1), kRejected}, {block("data"), kAccepted}},
                  "x#",
                  "data"},
        BlockRow {"crc_off_in_its_high_byte_only_rejected",
                  4,
                  {{block("data", 0x0100), kRejected}, {block("data", 0xFF00), kRejected}, {block("data"), kAccepted}},
                  "xx#",
                  "data"},
        BlockRow {"stray_bytes_rejected_without_a_mark",
                  2,
                  {{"\x55", kRejected}, {"\x00"s, kRejected}, {"\x02", kRejected}, {block("hi"), kAccepted}},
                  "#",
                  "hi"},
        oversizeBlock(),
        BlockRow {"non_zero_end_word_answered_with_01",
                  1,
                  {{block("z"), kAccepted}},
                  "#",
                  "z",
                  0x0102,
                  '\x01',
                  "The Omnigo ended 'f' with the end word 0x0102, not 0, which says the file may be bad: it was "
                  "kept as it arrived; check it.\n"}),
    RowName());

TEST(Download, TwoFilesForOneRequestUnderTheirLastNameParts) {
    Tidelink t;
    writeFile(t.dir / "b.txt", "an older b.txt that is replaced");
    ASSERT_TRUE(requestGet(t, "*.TXT"));
    ASSERT_TRUE(announce(t.line, "B:\\DOCUMENT\\A.TXT", 5));
    ASSERT_TRUE(t.line.send(block("hello")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(announce(t.line, "old/dir:b.txt", 3, false));
    ASSERT_TRUE(t.line.send(block("\r\n\x1a")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(t.console(), kShownPrompt +
                               "Getting file 'A.TXT' (5 bytes)\n#\n"
                               "Getting file 'b.txt' (3 bytes)\n#\n" +
                               kShownCwd + kBye);
    EXPECT_EQ(readFile(t.dir / "A.TXT"), "hello");
    EXPECT_EQ(readFile(t.dir / "b.txt"), "\r\n\x1a");
    EXPECT_EQ(t.dir.entries(), (std::vector<std::string> {"A.TXT", "b.txt"}));
    EXPECT_EQ(t.program().err(), "");
}

// Two files of one last name in one request: the second replaces the first, which the
// user is told, once, in the order the files came.
TEST(Download, SecondFileOfTheSameNameReplacesTheFirstAndSaysSo) {
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "*"));
    const struct {
        const char* sent;
        std::string content;
    } files[] = {{"A:\\X.TXT", "first"}, {"B:\\DOC\\X.TXT", "second"}, {"B:\\Y.TXT", "y"}};
    bool first = true;
    for (const auto& f : files) {
        ASSERT_TRUE(announce(t.line, f.sent, static_cast<std::uint32_t>(f.content.size()), first));
        first = false;
        ASSERT_TRUE(t.line.send(block(f.content)));
        ASSERT_TRUE(t.line.expect("\xff"));
        ASSERT_TRUE(endFile(t.line));
    }
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(readFile(t.dir / "X.TXT"), "second");
    EXPECT_EQ(readFile(t.dir / "Y.TXT"), "y");
    EXPECT_EQ(t.dir.entries(), (std::vector<std::string> {"X.TXT", "Y.TXT"}));
    EXPECT_EQ(t.program().err(),
              "The Omnigo sent a second file named 'X.TXT' in this get: it replaced the first one.\n");
}

// The temporary file's name is predictable. One planted under it as a link to a file
// outside the folder is never followed: that file keeps its content, the download
// lands as a regular file of its own, and the planted link is left alone.
TEST(Download, LinkPlantedUnderTheTemporaryNameIsNotFollowed) {
    Tidelink t;
    ScratchDir outside;
    writeFile(outside / "victim", "keep me");
    ASSERT_TRUE(requestGet(t, "f"));
    const std::string planted = ".tidelink-" + hostPart() + "-" + std::to_string(t.program().pid()) + "-1.part";
    std::filesystem::create_symlink(outside / "victim", t.dir / planted);
    ASSERT_TRUE(announce(t.line, "f", 3));
    ASSERT_TRUE(t.line.send(block("new")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(readFile(outside / "victim"), "keep me");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(t.dir / "f")));
    EXPECT_EQ(readFile(t.dir / "f"), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(t.dir / planted)));
    EXPECT_EQ(t.dir.entries(), (std::vector<std::string> {planted, "f"}));
    EXPECT_EQ(t.program().err(), "");
}

// A name longer than the device's own 31 characters is read to its 0x00, so
// the exchange stays in step; the file lands under that name or a cut of it.
TEST(Download, LongNameKeepsTheLineInStep) {
    const std::string name = std::string(100, 'L') + ".txt";
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "L*"));
    ASSERT_TRUE(announce(t.line, "B:\\" + name, 2));
    ASSERT_TRUE(t.line.send(block("ok")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    const auto entries = t.dir.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(name.starts_with(entries[0]) && !entries[0].empty()) << entries[0];
    EXPECT_EQ(readFile(t.dir / entries[0]), "ok");
}

TEST(Download, RefusedRequestCreatesNoFile) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("get nothing.here\n");
    t.endInput();
    ASSERT_TRUE(refuseGet(t.line, "nothing.here"));
    ASSERT_TRUE(afterTransfer(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Could not get file.\n" + kShownCwd + kBye);
    EXPECT_TRUE(t.dir.entries().empty());
}

// Names that leave no file to create, would make the download the current folder or
// its parent, or that the device must not choose (a hidden file, control bytes): the
// message with its reason on stderr, every block still accepted so that the device
// goes on, exit status 1 at the end of the session, and nothing created, in
// tidelink's folder or above it. It runs in a folder of the scratch folder, next to
// nothing, with a folder "sub" in it. `local` is the name as the console shows it,
// control bytes as \xNN; `reason` the line after the message.
struct BadName {
    const char* name;
    std::string sent;
    std::string local;
    std::string reason;
};

const std::string kHidden = "A name that begins with '.' is a hidden file here; none is made from the Omnigo.";
const std::string kControl = "The name holds control characters (shown as \\xNN); no file is made under it.";
std::string noName(const std::string& shown) { return "The Omnigo sent no usable file name ('" + shown + "')."; }

class DownloadBadName : public ::testing::TestWithParam<BadName> {};

TEST_P(DownloadBadName, IsDrainedAndCreatesNothing) {
    const BadName& row = GetParam();
    Tidelink::Options options;
    options.subdirectory = "inner";
    Tidelink t(options);
    std::filesystem::create_directory(t.cwd() / "sub");
    ASSERT_TRUE(requestGet(t, "f"));
    ASSERT_TRUE(announce(t.line, row.sent, 3));
    ASSERT_TRUE(t.line.send(block("abc")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finishNotSaved(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Getting file '" + row.local + "' (3 bytes)\n#\n" + kShownCwd + kBye);
    // The message and one reason line, and not one raw control byte for the terminal.
    EXPECT_EQ(t.program().err(), "Couldn't open local file '" + row.local + "'\n" + row.reason + "\n" + kSkipped);
    EXPECT_EQ(entries(t.cwd()), std::vector<std::string> {"sub"});
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"inner"});
}

INSTANTIATE_TEST_SUITE_P(
    Names, DownloadBadName,
    ::testing::Values(
        BadName {"empty", "", "", noName("")}, BadName {"ends_in_backslash", "B:\\DIR\\", "", noName("B:\\DIR\\")},
        BadName {"ends_in_slash", "dir/", "", noName("dir/")}, BadName {"ends_in_colon", "B:", "", noName("B:")},
        BadName {"dot", ".", ".", noName(".")}, BadName {"dot_dot", "..", "..", noName("..")},
        BadName {"device_path_to_dot_dot", "A:\\..", "..", noName("A:\\..")},
        BadName {"deeper_device_path_to_dot_dot", "B:\\GEOWORKS\\..", "..", noName("B:\\GEOWORKS\\..")},
        BadName {"slash_path_to_dot", "a/.", ".", noName("a/.")},
        BadName {"slash_path_to_dot_dot", "a/..", "..", noName("a/..")},
        BadName {"existing_directory", "sub", "sub", "Is a directory"},
        BadName {"hidden_file", ".bashrc", ".bashrc", kHidden},
        BadName {"hidden_after_a_directory_part", "B:\\NOTES\\.hidden", ".hidden", kHidden},
        BadName {"line_end", "a\nb.txt", "a\\x0ab.txt", kControl},
        BadName {"terminal_escape", "\x1b[2J", "\\x1b[2J", kControl},
        BadName {"delete_byte", "x\x7f", "x\\x7f", kControl}, BadName {"byte_01", "\x01", "\\x01", kControl},
        BadName {"tab", "tab\there", "tab\\x09here", kControl},
        BadName {"carriage_return_after_a_directory_part", "B:\\DOC\\ok\rno", "ok\\x0dno", kControl},
        BadName {"one_byte_longer_than_the_file_system_takes", std::string(NAME_MAX + 1, 'n'),
                 std::string(NAME_MAX + 1, 'n'), "File name too long"},
        BadName {"too_long_for_the_file_system", std::string(300, 'n'), std::string(300, 'n'), "File name too long"}),
    RowName());

// Names beside the refused ones that are fine: bytes beyond ASCII in either encoding,
// and the longest name the file system takes. Each is stored under exactly its name
// (the last part of what the device sent) and shown as it is, with nothing on stderr.
struct GoodName {
    const char* name;
    std::string sent;
    std::string local;
};

class DownloadGoodName : public ::testing::TestWithParam<GoodName> {};

TEST_P(DownloadGoodName, IsStoredUnderExactlyThatName) {
    const GoodName& row = GetParam();
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "*"));
    ASSERT_TRUE(announce(t.line, row.sent, 2));
    ASSERT_TRUE(t.line.send(block("ok")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Getting file '" + row.local + "' (2 bytes)\n#\n" + kShownCwd + kBye);
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {row.local});
    EXPECT_EQ(readFile(t.dir / row.local), "ok");
    EXPECT_EQ(t.program().err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, DownloadGoodName,
    ::testing::Values(GoodName {"latin1", "CAF\xC9.TXT", "CAF\xC9.TXT"},
                      GoodName {"utf8", "B:\\DOC\\caf\xC3\xA9 \xE2\x82\xAC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"},
                      GoodName {"high_bytes_80_and_ff", "\x80x\xFF", "\x80x\xFF"},
                      GoodName {"longest_the_file_system_takes", "B:\\" + std::string(NAME_MAX - 4, 'n') + ".TXT",
                                std::string(NAME_MAX - 4, 'n') + ".TXT"}),
    RowName());

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file the user made read-only is not replaced: it is skipped as a name that cannot
// be created is, and keeps its content and mode. (Mode bits, not the right to write,
// make it read-only, so this holds when the tests run as root.)
TEST(Download, ReadOnlyFileIsNotReplaced) {
    Tidelink t;
    writeFile(t.dir / "ro.txt", "keep me");
    ASSERT_EQ(chmod((t.dir / "ro.txt").c_str(), 0444), 0);
    ASSERT_TRUE(requestGet(t, "ro.txt"));
    ASSERT_TRUE(announce(t.line, "ro.txt", 3));
    ASSERT_TRUE(t.line.send(block("new")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finishNotSaved(t));
    EXPECT_EQ(t.program().err(), "Couldn't open local file 'ro.txt'\nPermission denied\n" + kSkipped);
    EXPECT_EQ(readFile(t.dir / "ro.txt"), "keep me");
    EXPECT_EQ(modeOf(t.dir / "ro.txt"), 0444u);
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"ro.txt"});
}

// A replaced file keeps its permissions, except set-id bits, which data from the
// device must never get; a new file gets the usual 0666 less the umask.
TEST(Download, ReplacedFileKeepsItsPermissions) {
    const mode_t umaskNow = umask(022);
    umask(umaskNow);
    const struct {
        mode_t before;  // 0: no file of that name yet
        mode_t after;
    } rows[] = {{0, 0666 & ~umaskNow}, {0600, 0600}, {0640, 0640}, {0751, 0751},
                {0604, 0604},          {0666, 0666}, {04755, 0755}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.before));
        Tidelink t;
        if (row.before != 0) {
            writeFile(t.dir / "f", "old content");
            ASSERT_EQ(chmod((t.dir / "f").c_str(), row.before), 0);
        }
        ASSERT_TRUE(requestGet(t, "f"));
        ASSERT_TRUE(announce(t.line, "f", 3));
        ASSERT_TRUE(t.line.send(block("new")));
        ASSERT_TRUE(t.line.expect("\xff"));
        ASSERT_TRUE(endFile(t.line));
        ASSERT_TRUE(finish(t));
        EXPECT_EQ(readFile(t.dir / "f"), "new");
        EXPECT_EQ(modeOf(t.dir / "f"), row.after) << std::oct << "mode 0" << modeOf(t.dir / "f");
        EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"f"});
    }
}

// Sizes are unsigned 32-bit: the top of the range is printed as such and
// its blocks are received. A hang-up in the middle ends the run and leaves an
// existing file of that name as it was.
TEST(Download, HugeSizeThenHangUpLeavesTheOldFile) {
    Tidelink t;
    writeFile(t.dir / "big", "old");
    ASSERT_TRUE(requestGet(t, "big"));
    ASSERT_TRUE(announce(t.line, "big", 0xFFFFFFFFu));
    ASSERT_TRUE(t.line.send(block("abc")));
    ASSERT_TRUE(t.line.expect("\xff"));
    ASSERT_TRUE(t.program().waitForOutput("#"));
    t.line.hangUp();
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.console(), kShownPrompt + "Getting file 'big' (4294967295 bytes)\n#");
    EXPECT_EQ(readFile(t.dir / "big"), "old");
    EXPECT_EQ(t.dir.entries(), std::vector<std::string> {"big"});
}

// A get of several files, one of which cannot be kept here: every block of that one is
// still accepted, so that the device goes on, and thrown away; the others arrive
// intact; stderr names the one not saved and why. At the console the session goes on
// and ends with status 1; a batch run stops after the get (the "ls" after it never
// goes to the line).
struct Unsavable {
    const char* name;
    std::string sent;                                        // the name the device sends
    std::string shown;                                       // its last part as stderr shows it (UTF-8)
    std::function<void(const std::filesystem::path&)> make;  // what stands in the way
    std::string reason;
    std::vector<std::string> args = {};
    std::string heading = "";  // its last part on stdout (a pipe), when not as shown
};

std::string repeated(const std::string& piece, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += piece;
    return all;
}

class DownloadUnsavable : public ::testing::TestWithParam<std::tuple<Unsavable, bool>> {};

TEST_P(DownloadUnsavable, IsDrainedAndTheOtherFilesArrive) {
    const auto& [row, batch] = GetParam();
    Tidelink::Options options;
    options.args = row.args;
    options.environment = {"LC_ALL=C.UTF-8"};  // how stderr shows a byte beyond ASCII
    if (batch) options.args.insert(options.args.end(), {"-b", "-"});
    Tidelink t(options);
    if (row.make) row.make(t.dir.path());
    ASSERT_TRUE(t.startUp());
    const auto before = t.dir.entries();  // the trace's file too, once the session is open
    t.type("get *\nls\n");
    t.endInput();
    ASSERT_TRUE(t.line.expect(downloadRequest("*")));
    const std::string first = patterned(1500, 1), clash = patterned(3000, 2), last = "end";
    ASSERT_TRUE(announce(t.line, "B:\\A.TXT", 1500));
    ASSERT_TRUE(sendBlocks(t.line, first));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(announce(t.line, row.sent, 3000, false));
    ASSERT_TRUE(sendBlocks(t.line, clash)) << "every block of the file not kept is accepted";
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(announce(t.line, "B:\\C.TXT", 3, false));
    ASSERT_TRUE(sendBlocks(t.line, last));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(transferEnds(t));
    if (!batch) {
        ASSERT_TRUE(t.exchange(kList, "listing"));
    }
    ASSERT_TRUE(t.exchange(kDisconnect, "bye"));
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.line.drain(), "");
    const std::string& shown = row.shown;
    const std::string err = t.program().err();
    EXPECT_TRUE(err.starts_with("Couldn't open local file '" + shown + "'\n" + row.reason + "\n" + kSkipped))
        << describe(err);
    if (batch)
        EXPECT_NE(err.find("line 1"), std::string::npos) << describe(err);
    else
        EXPECT_EQ(t.console(), kShownPrompt + "Getting file 'A.TXT' (1500 bytes)\n##\nGetting file '" +
                                   (row.heading.empty() ? shown : row.heading) +
                                   "' (3000 bytes)\n###\nGetting file 'C.TXT' (3 bytes)\n#\n" + kShownCwd + "listing " +
                                   kBye);
    EXPECT_EQ(readFile(t.dir / "A.TXT"), first);
    EXPECT_EQ(readFile(t.dir / "C.TXT"), last);
    std::vector<std::string> after = before;
    after.insert(after.end(), {"A.TXT", "C.TXT"});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(t.dir.entries(), after) << "nothing partial is left";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DownloadUnsavable,
    ::testing::Combine(
        ::testing::Values(
            Unsavable {"folder", "B:\\CLASH", "CLASH",
                       [](const auto& dir) { std::filesystem::create_directory(dir / "CLASH"); }, "Is a directory"},
            Unsavable {"read_only_file", "CLASH", "CLASH",
                       [](const auto& dir) {
                           writeFile(dir / "CLASH", "keep");
                           chmod((dir / "CLASH").c_str(), 0444);
                       },
                       "Permission denied"},
            Unsavable {"trace_file",
                       "B:\\T.LOG",
                       "T.LOG",
                       {},
                       "It is this run's trace file, which a download does not replace.",
                       {"--trace", "T.LOG"}},
            Unsavable {"hidden_name", "B:\\.profile", ".profile", {}, kHidden},
            Unsavable {"control_bytes_in_utf8_name", "caf\xC3\xA9\x1b[2J", "caf\xC3\xA9\\x1b[2J", {}, kControl},
            Unsavable {"latin1_name_too_long",
                       std::string(NAME_MAX, '\xE9') + "x",
                       repeated("\\xe9", NAME_MAX) + "x",
                       {},
                       "File name too long",
                       {},
                       std::string(NAME_MAX, '\xE9') + "x"}),
        ::testing::Bool()),
    [](const auto& row) {
        return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "_batch" : "_console");
    });

// A hidden temporary file left by a run killed outright is removed by the next get
// into its folder once the process its name holds is gone on this host; one of a live
// process (a download in progress) is left alone, and so is one of another host
// sharing the folder (its process number means nothing here), one of the older name
// without a host, and every name of another shape.
TEST(Download, StaleTemporaryFileOfAGoneProcessIsRemoved) {
    Process gone({.argv = {"true"}});
    ASSERT_EQ(gone.wait(), 0);
    const std::string dead = std::to_string(gone.pid());
    const std::string live = std::to_string(getpid());  // this test's process
    const std::string here = ".tidelink-" + hostPart() + "-";
    Tidelink t;
    const std::vector<std::string> kept = {here + live + "-3.part",
                                           here + dead + "-1.partial",
                                           here + dead + ".part",
                                           here + "x" + dead + "-1.part",
                                           here + "0" + dead + "-1.part",
                                           here + dead + "-1-2.part",
                                           "tidelink-" + hostPart() + "-" + dead + "-1.part",
                                           ".tidelink-other-host-" + dead + "-1.part",
                                           ".tidelink-" + hostPart() + "x-" + dead + "-1.part",
                                           ".tidelink-" + dead + "-1.part",
                                           ".tidelink-" + dead + "-12.part"};
    for (const std::string& name : kept) writeFile(t.dir / name, "a download in progress, or not ours to judge");
    writeFile(t.dir / (here + dead + "-1.part"), "left by a run killed outright");
    writeFile(t.dir / (here + dead + "-12.part"), "and another");
    ASSERT_TRUE(requestGet(t, "f"));
    ASSERT_TRUE(announce(t.line, "f", 3));
    ASSERT_TRUE(sendBlocks(t.line, "new"));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finish(t));
    std::vector<std::string> after = kept;
    after.push_back("f");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(t.dir.entries(), after);
}

// An interrupt while a file is drained ends the run at once, as at any other point of
// a download, and says what the handheld now needs: it is still inside the transfer.
TEST(Download, InterruptWhileAFileIsDrainedSaysTheHandheldMustRestart) {
    Tidelink t;
    ASSERT_TRUE(requestGet(t, "*"));
    ASSERT_TRUE(announce(t.line, ".hidden", 3000));
    ASSERT_TRUE(sendBlocks(t.line, patterned(1024)));
    ASSERT_TRUE(t.program().waitForOutput("#"));
    t.program().signal(SIGINT);
    EXPECT_EQ(t.wait(), 128 + SIGINT);
    EXPECT_EQ(t.line.drain(), "");
    EXPECT_EQ(t.program().err(), "Couldn't open local file '.hidden'\n" + kHidden + "\n" + kSkipped +
                                     "The get was interrupted while '.hidden' was being skipped. The Omnigo was left "
                                     "in the middle of the transfer: quit and restart its transfer program before the "
                                     "next session.\n");
    EXPECT_TRUE(t.dir.entries().empty());
}

// A file that cannot be written in full (a file-size limit here) is not passed off as
// complete, and leaves the old file of that name as it was; its blocks are all
// accepted so the device goes on, and the next file of the get arrives.
TEST(Download, WriteFailureIsReportedAndTheNextFileArrives) {
    Tidelink::Options options;
    options.fileSizeLimit = 1000;
    Tidelink t(options);
    writeFile(t.dir / "f", "old");
    ASSERT_TRUE(requestGet(t, "*"));
    ASSERT_TRUE(announce(t.line, "f", 2048));
    ASSERT_TRUE(sendBlocks(t.line, patterned(2048)));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(announce(t.line, "g", 900, false));
    ASSERT_TRUE(sendBlocks(t.line, patterned(900, 3)));
    ASSERT_TRUE(endFile(t.line));
    ASSERT_TRUE(finishNotSaved(t));
    EXPECT_EQ(t.program().err(),
              "Couldn't write local file 'f' (File too large): the file is incomplete and was not kept.\n");
    EXPECT_EQ(readFile(t.dir / "f"), "old");
    EXPECT_EQ(readFile(t.dir / "g"), patterned(900, 3));
    EXPECT_EQ(t.dir.entries(), (std::vector<std::string> {"f", "g"}));
}

}  // namespace
}  // namespace e2e
