// A download reaches the disk before it takes its name: the program's fsync and rename
// calls are wrapped at link time (CMakeLists.txt), so the test sees their order and can
// make fsync fail, as a disk that cannot keep the data does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/files.h"
#include "testkit/script_peer.h"
#include "testkit/wire.h"
#include "transfer/transfer.h"

namespace {

struct Call {
    std::string what;  // "fsync" or "rename"
    std::string path;  // the file synced, or the one renamed, as an absolute path
    std::string to = "";
};

std::vector<Call> calls;
int failSync = 0;  // the errno fsync fails with, 0 for none

std::string absolute(const char* path) {
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) != nullptr ? resolved : path;
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    calls.push_back({"fsync", n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "?"});
    if (failSync != 0) {
        errno = failSync;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
    calls.push_back({"rename", absolute(from), to});
    return __real_rename(from, to);
}
}

namespace tidelink {
namespace {

using namespace testkit;

// The device's side of a get that brings F.TXT holding "abc".
std::vector<Step> oneFile() {
    return {expect(downloadRequest("F.TXT")),
            send("\x00\xff\x17"
                 "F.TXT\0"s),
            expect("\xff"),
            send(le32(3) + block("abc")),
            expect("\xff"),
            send(le16(0)),
            expect("\x00"s),
            send("\x00"s),
            expect(kEbon),
            send("EB;")};
}

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        failSync = 0;
        writeFile(dir_ / "F.TXT", "old");
    }
    void TearDown() override { failSync = 0; }
    char reply_[65536] = {};
    ScratchDir dir_;
    ScratchDir::Entered inDir_ = dir_.enter();
};

TEST_F(Sync, DownloadIsOnTheDiskBeforeItTakesItsName) {
    ScriptPeer peer(oneFile());
    EXPECT_TRUE(getFile(peer.port(), reply_, "F.TXT"));
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(readFile(dir_ / "F.TXT"), "abc");
    std::size_t synced = calls.size();
    std::size_t renamed = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].what == "rename" && calls[i].to == "F.TXT") renamed = i;
    }
    ASSERT_LT(renamed, calls.size()) << "the download never took its name";
    for (std::size_t i = 0; i < renamed; ++i)
        if (calls[i].what == "fsync" && calls[i].path == calls[renamed].path) synced = i;
    EXPECT_LT(synced, renamed) << "the file renamed, " << calls[renamed].path << ", was not synced before";
}

// A disk that cannot keep the data: the file is not kept, the old one stays.
TEST_F(Sync, FailedSyncKeepsTheOldFile) {
    failSync = EIO;
    ScriptPeer peer(oneFile());
    EXPECT_FALSE(getFile(peer.port(), reply_, "F.TXT"));
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(readFile(dir_ / "F.TXT"), "old");
    EXPECT_EQ(dir_.entries(), std::vector<std::string> {"F.TXT"});
}

// A file system that cannot sync at all (EINVAL, ENOTSUP, ENOSYS: some FUSE and
// network file systems) keeps the download: the sync is no reason to throw it away.
TEST_F(Sync, AFileSystemWithoutSyncKeepsTheDownload) {
    for (const int err : {EINVAL, ENOTSUP, ENOSYS}) {
        SCOPED_TRACE(err);
        failSync = err;
        writeFile(dir_ / "F.TXT", "old");
        ScriptPeer peer(oneFile());
        EXPECT_TRUE(getFile(peer.port(), reply_, "F.TXT"));
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(readFile(dir_ / "F.TXT"), "abc");
        EXPECT_EQ(dir_.entries(), std::vector<std::string> {"F.TXT"});
    }
}

}  // namespace
}  // namespace tidelink
