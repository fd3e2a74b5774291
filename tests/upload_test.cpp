// put: the upload exchange over a scripted device, byte for byte.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "device_harness.h"

namespace e2e {
namespace {

// Types the put command and expects the request for `remote`.
::testing::AssertionResult requestPut(Tidelink& t, std::string_view args, std::string_view remote) {
    if (auto up = t.startUp(); !up) return up;
    t.type("put "s + std::string(args) + "\n");
    t.endInput();
    return t.line.expect(uploadRequest(remote)) << " (upload request)";
}

// After the request: the go-ahead, a file of one block taken at once, its end word and
// `endAnswer`.
::testing::AssertionResult takeOneBlock(Tidelink& t, std::string_view body, char endAnswer) {
    if (auto sent = t.line.send("\xff"); !sent) return sent;
    if (auto got = t.line.expect(le32(static_cast<std::uint32_t>(body.size())) + block(body)); !got) return got;
    if (auto sent = t.line.send("\xff"); !sent) return sent;
    if (auto end = t.line.expect("\x00\x00"s); !end) return end << " (end word)";
    return t.line.send(std::string(1, endAnswer));
}

TEST(Upload, ThreeByteFileAsItGoesOnTheLine) {
    Tidelink t;
    writeFile(t.dir / "f", "\x41\x02\xff");
    ASSERT_TRUE(requestPut(t, "f", "f"));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(
        t.line.expect("\x03\x00\x00\x00"s
                      "\x01\x41\x03\x05\xff\x02\x0f\x52"));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.program().waitForOutput("as 'f'\n#")) << describe(t.program().out());
    ASSERT_TRUE(t.line.expect("\x00\x00"s));
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(afterTransfer(t));
    // No line end after the marks: the prompt follows on the same line.
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'f' (3 bytes) as 'f'\n#" + kShownCwd + kBye);
    EXPECT_EQ(t.program().err(), "");
}

// Files the device accepts block by block: the size, then blocks of at most
// 1024 data bytes, escaped, each with its CRC word.
struct FileRow {
    const char* name;
    std::string content;
    std::vector<std::size_t> chunks;
};

class UploadFile : public ::testing::TestWithParam<FileRow> {};

TEST_P(UploadFile, GoesInBlocksOfAtMost1024Bytes) {
    const FileRow& row = GetParam();
    Tidelink t;
    writeFile(t.dir / "data.bin", row.content);
    ASSERT_TRUE(requestPut(t, "data.bin", "data.bin"));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.line.expect(le32(static_cast<std::uint32_t>(row.content.size())))) << "size";
    std::size_t at = 0;
    for (const std::size_t n : row.chunks) {
        ASSERT_TRUE(t.line.expect(block(row.content.substr(at, n)))) << "block at offset " << at;
        ASSERT_TRUE(t.line.send("\xff"));
        at += n;
    }
    ASSERT_TRUE(t.line.expect("\x00\x00"s)) << "end-of-transfer word";
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(afterTransfer(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'data.bin' (" + std::to_string(row.content.size()) +
                               " bytes) as 'data.bin'\n" + std::string(row.chunks.size(), '#') + kShownCwd + kBye);
}

INSTANTIATE_TEST_SUITE_P(Files, UploadFile,
                         ::testing::Values(FileRow {"empty", "", {}}, FileRow {"one_byte", "\x02", {1}},
                                           FileRow {"exactly_1024", patterned(1024), {1024}},
                                           FileRow {"1025_is_two_blocks", patterned(1025), {1024, 1}},
                                           FileRow {"2048_is_two_full_blocks", patterned(2048), {1024, 1024}},
                                           FileRow {"all_byte_values", allByteValues(), {256}},
                                           FileRow {"line_ends_eof_and_escape_runs",
                                                    "a\r\nb\nc\r\x1a\x1a\x01\x02\x03\x03\x02\x01\x00\xff\r\n",
                                                    {18}}),
                         RowName());

// A local path is no device name: without a remote name the file goes under the last
// component of its path; a name without "/" goes as typed, every byte of it.
TEST(Upload, RemoteNameIsTheLastComponentOfAPath) {
    const struct {
        const char* args;
        const char* remote;
    } rows[] = {
        {"notes/todo.txt", "todo.txt"},
        {"./notes/todo.txt", "todo.txt"},
        {"notes/todo.txt LIST.TXT", "LIST.TXT"},
        {"notes/todo.txt B:\\a/b", "B:\\a/b"},
        {"a!b;c", "a!b;c"},  // "!" and ";" go as they are in a name closed by a zero byte
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        Tidelink t;
        std::filesystem::create_directory(t.dir / "notes");
        writeFile(t.dir / "notes/todo.txt", "x");
        writeFile(t.dir / "a!b;c", "x");
        ASSERT_TRUE(requestPut(t, row.args, row.remote));
        ASSERT_TRUE(t.line.send("\x00"s));  // refused: the request is what counts here
        ASSERT_TRUE(afterTransfer(t));
        EXPECT_EQ(t.console(), kShownPrompt + "Could not put file.\n" + kShownCwd + kBye);
    }
    Tidelink t;  // an absolute path too
    writeFile(t.dir / "abs.txt", "x");
    ASSERT_TRUE(requestPut(t, (t.dir / "abs.txt").string(), "abs.txt"));
    ASSERT_TRUE(t.line.send("\x00"s));
    ASSERT_TRUE(afterTransfer(t));
}

// Control bytes in the names are shown as \xNN in the heading, so that a local name
// cannot reach the terminal as a control; the request holds them as they are.
TEST(Upload, ControlBytesInTheNamesAreShownEscaped) {
    Tidelink t;
    writeFile(t.dir / "e\x1bz\x01", "x");
    ASSERT_TRUE(requestPut(t, "e?z? R\x01.TXT", "R\x01.TXT"));
    ASSERT_TRUE(takeOneBlock(t, "x", '\0'));
    ASSERT_TRUE(afterTransfer(t));
    EXPECT_EQ(t.console(),
              kShownPrompt + "Putting file 'e\\x1bz\\x01' (1 bytes) as 'R\\x01.TXT'\n#" + kShownCwd + kBye);
}

TEST(Upload, RejectedBlockIsSentAgainIdentically) {
    Tidelink t;
    const std::string body = patterned(1025, 7);
    writeFile(t.dir / "a.txt", body);
    ASSERT_TRUE(requestPut(t, "a.txt b.txt ignored", "b.txt"));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.line.expect(le32(1025)));
    ASSERT_TRUE(t.line.expect(block(body.substr(0, 1024))));
    ASSERT_TRUE(t.line.send("\xff"));
    for (const char verdict : {kReject, kReject, kAccept}) {
        ASSERT_TRUE(t.line.expect(block(body.substr(1024)))) << "second block";
        ASSERT_TRUE(t.line.send(std::string(1, verdict)));
    }
    ASSERT_TRUE(t.line.expect("\x00\x00"s));
    ASSERT_TRUE(t.line.send("\x01"));  // the end answer is not looked at
    ASSERT_TRUE(afterTransfer(t));
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'a.txt' (1025 bytes) as 'b.txt'\n" + "#xx#" + kShownCwd + kBye);
}

// The end answer is one byte, read before EBON goes out, and the reply to EBON is
// read whole before the prompt is asked for. With ";" as the end answer (its value
// is not looked at), a host that took one byte more or less would take one of the
// device's answers for another, and the prompt after the put would show it.
TEST(Upload, EndAnswerAndEbonReplyAreReadInStep) {
    Tidelink t;
    writeFile(t.dir / "f", "abc");
    ASSERT_TRUE(requestPut(t, "f", "f"));
    ASSERT_TRUE(takeOneBlock(t, "abc", ';'));
    ASSERT_TRUE(t.exchange(kEbon, "EBON-REPLY"));
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'f' (3 bytes) as 'f'\n#" + kShownCwd + kBye);
}

TEST(Upload, RefusalSendsNoBodyButEbon) {
    for (const char goAhead : {'\x00', '\x01'}) {
        SCOPED_TRACE(static_cast<int>(goAhead));
        Tidelink t;
        writeFile(t.dir / "f", "content");
        ASSERT_TRUE(requestPut(t, "f", "f"));
        ASSERT_TRUE(t.line.send(std::string(1, goAhead)));
        ASSERT_TRUE(afterTransfer(t));
        EXPECT_EQ(t.console(), kShownPrompt + "Could not put file.\n" + kShownCwd + kBye);
    }
}

// What follows "Error putting file!" for the verdict `byte`: what it most likely
// means, and where it leaves the handheld.
std::string verdictFault(const char* byte) {
    return "\nError putting file!\nThe Omnigo answered a block with "s + byte +
           ", neither accept (0xFF) nor reject (0x01): most likely it could not store the block, having no room "
           "left or no way to write a file of that name ('free' shows the room).\nWith that answer the Omnigo "
           "gives the upload up, and what it holds under that name may be incomplete; the next session can start "
           "at once (if the Omnigo does not answer then, quit and restart its transfer program).\n";
}

// A verdict that is neither accept nor reject ends the run at once, and says which
// byte came and what it most likely means.
TEST(Upload, UnknownVerdictIsFatalAndExplained) {
    const struct {
        char verdict;
        const char* shown;
    } rows[] = {{'\x00', "0x00"}, {'\x02', "0x02"}, {'\xfe', "0xFE"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        Tidelink t;
        writeFile(t.dir / "f", "\x41\x02\xff");
        ASSERT_TRUE(requestPut(t, "f", "f"));
        ASSERT_TRUE(t.line.send("\xff"));
        ASSERT_TRUE(t.line.expect(le32(3) + block("\x41\x02\xff")));
        ASSERT_TRUE(t.line.send(std::string(1, row.verdict)));
        EXPECT_EQ(t.wait(), 1);
        EXPECT_EQ(t.line.drain(), "") << "nothing more may go on the line";
        EXPECT_EQ(t.program().err(), verdictFault(row.shown));
        EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'f' (3 bytes) as 'f'\n");
    }
}

// Anything that is not a readable regular file: the message and not one byte
// of the transfer; the prompt is refreshed as usual. Standard error says why.
struct NotARegularFile {
    const char* name;
    std::function<std::string(const ScratchDir&)> make;
    std::string reason;
    bool asRootToo = true;  // root reads any file
};

const NotARegularFile kNotRegularFiles[] = {
    {"missing", [](const ScratchDir&) { return "nofile"s; }, "No such file or directory"},
    {"missing_folder", [](const ScratchDir&) { return "nodir/file"s; }, "No such file or directory"},
    {"directory",
     [](const ScratchDir& dir) {
         std::filesystem::create_directory(dir / "sub");
         return "sub"s;
     },
     "Is a directory, not a regular file"},
    {"fifo",
     [](const ScratchDir& dir) {
         mkfifo((dir / "pipe").c_str(), 0600);
         return "pipe"s;
     },
     "Is a FIFO, not a regular file"},
    {"device", [](const ScratchDir&) { return "/dev/null"s; }, "Is a character device, not a regular file"},
    {"socket",
     [](const ScratchDir& dir) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address {};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock").c_str());
         bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         close(fd);
         return "sock"s;
     },
     "Is a socket, not a regular file"},
    {"unreadable",
     [](const ScratchDir& dir) {
         writeFile(dir / "secret", "x");
         chmod((dir / "secret").c_str(), 0200);
         return "secret"s;
     },
     "Permission denied", false},
};

class UploadRefusal : public ::testing::TestWithParam<NotARegularFile> {};

TEST_P(UploadRefusal, OnlyRegularFilesAreSent) {
    const NotARegularFile& row = GetParam();
    if (!row.asRootToo && geteuid() == 0) GTEST_SKIP() << "root reads any file";
    Tidelink t;
    const std::string name = row.make(t.dir);
    ASSERT_TRUE(t.startUp());
    t.type("put " + name + "\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + "Could not open '" + name + "'.\n" + kShownCwd + kBye);
    EXPECT_EQ(t.program().err(), "'" + name + "': " + row.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(NotRegularFiles, UploadRefusal, ::testing::ValuesIn(kNotRegularFiles), RowName());

void makeSparse(const std::filesystem::path& path, off_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: takes no space
    close(fd);
}

// 4 GiB does not fit the size field: refused before any device traffic.
TEST(Upload, FileOf4GiBIsRefusedBeforeAnyTraffic) {
    Tidelink t;
    makeSparse(t.dir / "huge", off_t {1} << 32);
    ASSERT_TRUE(t.startUp());
    t.type("put huge\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(),
              kShownPrompt + "Could not put 'huge': the Omnigo takes files of less than 4 GiB.\n" + kShownCwd + kBye);
}

// One byte less fits: the size goes as FF FF FF FF and the blocks follow. (The test
// ends it with a fatal verdict on the first block rather than wait for 4 GiB.)
TEST(Upload, FileOf4GiBLessOneByteGoesWithTheTopSize) {
    Tidelink t;
    makeSparse(t.dir / "top", off_t {0xFFFFFFFF});
    ASSERT_TRUE(requestPut(t, "top", "top"));
    ASSERT_TRUE(t.line.send("\xff"));
    ASSERT_TRUE(t.line.expect("\xff\xff\xff\xff"s + block(std::string(1024, '\0'))));
    ASSERT_TRUE(t.line.send("\x00"s));
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.console(), kShownPrompt + "Putting file 'top' (4294967295 bytes) as 'top'\n");
    EXPECT_EQ(t.program().err(), verdictFault("0x00"));
}

}  // namespace
}  // namespace e2e
