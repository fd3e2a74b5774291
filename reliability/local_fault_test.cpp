// Local faults are reported, never passed off as success: a download that meets a
// file-size limit, and a local file that shrinks, grows, is rewritten or disappears
// while it is uploaded.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "testkit/session.h"
#include "testkit/wire.h"
#include "testkit/device_side.h"

namespace reliability {
namespace {

using namespace testkit;
using namespace std::string_literals;

// EX answered, then the run must end by itself with status 0 and a quiet line.
::testing::AssertionResult quitsCleanly(Tidelink& s) {
    if (auto ex = s.exchange(kDisconnect, ""); !ex) return ex << " (disconnect)";
    const Exit end = s.wait();
    if (!end.ended || end.status != 0)
        return ::testing::AssertionFailure() << "status " << end.status << (end.ended ? "" : " (killed)") << ", stderr "
                                             << describe(s.program().err());
    if (const std::string more = s.line.drain(); !more.empty())
        return ::testing::AssertionFailure() << "after EX the line got " << describe(more);
    return ::testing::AssertionSuccess();
}

// A folder on a tmpfs of its own, of `bytes`, mounted in a mount namespace of this
// test's thread (and the children it starts), so that nothing of it is seen outside
// and it goes with the test process. Needs the right to mount; `why` says what failed.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tidelink-test", dir.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SmallDisk() {
        if (mounted) (void)::umount2(dir.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    ScratchDir dir;
    bool mounted = false;
    std::string why;
};

// A local file that cannot take all of a download: a file-size limit of 8 KiB, or a
// full disk (a tmpfs of 32 KiB). The file fails midway; every block is still accepted
// and the file body runs to its end, so the device stays in step and goes on to the
// next file of the same get, which arrives whole. The user is told which file was not
// kept and why; the old file of that name stays as it was, no partial file is left,
// and the session ends with status 1. A file-size limit gives the same whether
// SIGXFSZ came ignored or at its default: the program ignores it itself.
struct TooSmall {
    const char* name;
    std::optional<unsigned long> fileSizeLimit = {};
    bool ignoreFileSizeSignal = true;
    std::size_t disk = 0;  // bytes of a tmpfs to get into, 0 for none
    std::string reason;
};

class LocalLimit : public ::testing::TestWithParam<TooSmall> {};

TEST_P(LocalLimit, FailsTheFileAndTheNextOneArrives) {
    const TooSmall& row = GetParam();
    std::optional<SmallDisk> disk;
    if (row.disk != 0) {
        disk.emplace(row.disk);
        if (!disk->mounted) GTEST_SKIP() << "no tmpfs of our own: " << disk->why;
    }
    const std::string lcd = disk ? "lcd " + disk->dir.path().string() + "\n" : "";
    Tidelink s({.fileSizeLimit = row.fileSizeLimit,
                .poison = false,
                .ignoreFileSizeSignal = row.ignoreFileSizeSignal,
                .typed = lcd + "get *\nquit\n"});
    const std::filesystem::path folder = disk ? disk->dir.path() : s.cwd();
    writeFile(folder / "BIG.BIN", "old");
    const std::string body = patterned(100'000, 5);
    const std::string next = patterned(3000, 6);

    ASSERT_TRUE(s.startUp());  // the lcd asks nothing of the device
    ASSERT_TRUE(s.line.expect(downloadRequest("*")));
    ASSERT_TRUE(announce(s.line, "BIG.BIN", static_cast<std::uint32_t>(body.size())));
    ASSERT_TRUE(sendBlocks(s.line, body)) << "every block is accepted";
    ASSERT_TRUE(endFile(s.line));
    ASSERT_TRUE(announce(s.line, "NEXT.BIN", static_cast<std::uint32_t>(next.size()), false));
    ASSERT_TRUE(sendBlocks(s.line, next));
    ASSERT_TRUE(endFile(s.line));
    ASSERT_TRUE(s.line.send("\x00"s));
    ASSERT_TRUE(s.exchange(kEbon, "done"));
    ASSERT_TRUE(s.exchange(kGetCwd, kCwd));
    ASSERT_TRUE(s.exchange(kDisconnect, ""));
    EXPECT_EQ(s.wait(), 1);
    EXPECT_EQ(s.line.drain(), "");

    EXPECT_EQ(s.program().err(),
              "Couldn't write local file 'BIG.BIN' (" + row.reason + "): the file is incomplete and was not kept.\n");
    EXPECT_EQ(readFile(folder / "BIG.BIN"), "old");
    EXPECT_EQ(readFile(folder / "NEXT.BIN"), next);
    EXPECT_EQ(entries(folder), (std::vector<std::string> {"BIG.BIN", "NEXT.BIN"}));
    EXPECT_NE(s.program().out().find("Getting file 'BIG.BIN' (100000 bytes)\n" + std::string(98, '#') +
                                     "\nGetting file 'NEXT.BIN' (3000 bytes)\n###\n" + kShownCwd),
              std::string::npos)
        << describe(s.program().out());
}

INSTANTIATE_TEST_SUITE_P(
    Local, LocalLimit,
    ::testing::Values(TooSmall {"file_size_limit_SIGXFSZ_ignored_before_exec", 8192, true, 0, "File too large"},
                      TooSmall {"file_size_limit_SIGXFSZ_at_its_default", 8192, false, 0, "File too large"},
                      TooSmall {"full_tmpfs", {}, true, 32 * 1024, "No space left on device"}),
    RowName());

// A local file changes under an upload after the first block went out: the device
// holds back its first verdict until the test has changed the file.
struct Shrink {
    const char* name;
    // Changes the file at `path`; what the device is then to receive, if all of it goes,
    // is `sent`.
    std::function<void(const std::string& path, std::string& sent)> act;
    std::size_t keeps;         // bytes the file still holds afterwards
    std::string warning = "";  // the whole of stderr for a file that did not shrink
};

void PrintTo(const Shrink& row, std::ostream* os) { *os << row.name; }

constexpr std::size_t kUploadSize = 150'000;  // far more than any stdio buffer

void append(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Writes `bytes` over the end of the file and dates it a minute on, so that the change
// shows whatever the clock's grain.
void rewriteEnd(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(kUploadSize - bytes.size())),
              static_cast<ssize_t>(bytes.size()));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

std::string changedWarning(std::size_t now) {
    return "'SRC.BIN' changed while it was sent (" + std::to_string(kUploadSize) + " bytes at the start, " +
           std::to_string(now) +
           " now, modified since): the copy on the Omnigo may mix old and new content; put the file again.\n";
}

const Shrink kShrinks[] = {
    // The open file lives on without its name: every byte still goes, and that is
    // a complete, correct upload.
    {"removed", [](const std::string& path, std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); }, kUploadSize},
    // So does the open file when another takes its name: only a check by the name
    // would call that a change.
    {"replaced_by_rename",
     [](const std::string& path, std::string&) {
         writeFile(path + ".new", "another file, another size");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
     },
     kUploadSize},
    {"truncated_to_nothing", [](const std::string& path, std::string&) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
     0},
    {"truncated_midway", [](const std::string& path, std::string&) { ASSERT_EQ(::truncate(path.c_str(), 100'000), 0); },
     100'000},
    // The announced bytes all go, and the user is told that they may mix two versions.
    {"grown", [](const std::string& path, std::string&) { append(path, "more at the end"); }, kUploadSize,
     changedWarning(kUploadSize + 15)},
    {"rewritten_in_place",
     [](const std::string& path, std::string& sent) {
         rewriteEnd(path, "NEW END");
         sent.replace(kUploadSize - 7, 7, "NEW END");
     },
     kUploadSize, changedWarning(kUploadSize)},
};

class UploadedFileChanges : public ::testing::TestWithParam<Shrink> {};

// A shrunk file is never reported as uploaded: the missing bytes go as zeros so the
// device stays in step, the end-of-transfer word is 0xFFFF (not 0), nothing is
// deleted on the device (an older, intact file of that name may be what it kept),
// the user is told on standard error, and a batch run stops there. A file that grew or
// was rewritten goes with the announced size, and the user is warned; the run goes on.
TEST_P(UploadedFileChanges, IsNotPassedOffAsAnUpload) {
    const Shrink& row = GetParam();
    const bool shrinks = row.keeps < kUploadSize;
    Tidelink s({.args = {"-b", "-"}, .poison = false, .typed = "put SRC.BIN UP.BIN\nls\n"});
    std::string content = patterned(kUploadSize, 11);
    for (char& c : content)
        if (c == '\0') c = '\x02';  // no zero bytes: the padding shows where it starts
    writeFile(s.cwd() / "SRC.BIN", content);

    ASSERT_TRUE(s.startUp());
    ASSERT_TRUE(goAhead(s.line, "UP.BIN"));
    ASSERT_TRUE(s.line.expect(le32(kUploadSize)));
    std::string received;
    std::string sent = content;
    while (received.size() < kUploadSize) {
        const std::optional<std::string> data = s.line.receiveBlock();
        ASSERT_TRUE(data.has_value()) << "after " << received.size() << " bytes";
        if (received.empty()) row.act((s.cwd() / "SRC.BIN").string(), sent);
        received += *data;
        ASSERT_TRUE(s.line.send("\xff"));
    }
    const std::string endWord = s.line.read(2);
    ASSERT_TRUE(s.line.send(endWord == le16(0) ? "\x00"s : "\x01"s));
    ASSERT_TRUE(s.exchange(kEbon, "stored"));
    ASSERT_TRUE(s.exchange(kGetCwd, kCwd));
    const std::string stop =
        "tidelink: the batch run stops at line 1 (put SRC.BIN UP.BIN): the transfer did not do all it was asked.\n";
    std::string err = s.program().err();
    if (shrinks) {
        ASSERT_TRUE(s.exchange(kDisconnect, ""));
        EXPECT_EQ(s.wait(), 1);
        EXPECT_EQ(s.line.drain(), "") << "the ls after it must not run";
        err = s.program().err();
        EXPECT_TRUE(err.ends_with(stop)) << describe(err);
    } else {
        ASSERT_TRUE(s.exchange(kList, "listed"));
        ASSERT_TRUE(quitsCleanly(s));
        err = s.program().err();
    }

    ASSERT_EQ(received.size(), kUploadSize);
    if (!shrinks) {
        EXPECT_EQ(received, sent);
        EXPECT_EQ(endWord, le16(0));
        EXPECT_EQ(err, row.warning);
        return;
    }
    // What the file held when each read came goes as it was, the first block and
    // what is left of the file included; from where it gave out, zeros.
    const std::size_t intact = std::max<std::size_t>(row.keeps, 1024);
    std::size_t same = 0;
    while (same < kUploadSize && received[same] == content[same]) ++same;
    EXPECT_GE(same, intact);
    EXPECT_LT(same, kUploadSize);
    EXPECT_EQ(received.find_first_not_of('\0', same), std::string::npos) << "only zeros after byte " << same;
    EXPECT_EQ(endWord, le16(0xFFFF));
    EXPECT_NE(err.find("'SRC.BIN'"), std::string::npos) << describe(err);
    EXPECT_NE(err.find("incomplete"), std::string::npos) << describe(err);
}

INSTANTIATE_TEST_SUITE_P(Uploads, UploadedFileChanges, ::testing::ValuesIn(kShrinks), RowName());

}  // namespace
}  // namespace reliability
