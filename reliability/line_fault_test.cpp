// The device hangs up at the worst moments: during start-up, in the middle of a
// reply, of a download block, of an upload block, while the host waits for a verdict,
// and at the disconnect. Each time tidelink must end soon, without spinning on the
// dead line, with a message on standard error and exit status 1 (at the disconnect
// the hang-up is the device's answer, and the run ends as after any: status 0, not a
// word), and leave no file that looks complete but is not: an interrupted download
// leaves nothing under its name, and a file of that name that was there before keeps
// its old content.
#include <functional>

#include "testkit/session.h"
#include "testkit/wire.h"
#include "testkit/device_side.h"

namespace reliability {
namespace {

using namespace testkit;
using namespace std::string_literals;

// CPU time that a run which waited on a dead line must stay under: a spin would use
// all of the time until its deadline.
constexpr double kMaxCpuSeconds = 0.5;

const std::string kOld = "the old content\n";
const std::string kUpload = patterned(3000, 7);

// The device's side up to the moment it hangs up. The hang-up itself, and every
// check after it, are the test's.
using Script = std::function<::testing::AssertionResult(Tidelink&)>;

struct HangUp {
    const char* name;
    std::string console;
    bool oldFileThere;  // NOTES.TXT exists in tidelink's folder before the run
    Script script;
    int status = 1;
};

void PrintTo(const HangUp& row, std::ostream* os) { *os << row.name; }

// The device offers NOTES.TXT and the host accepts it; the size comes next.
::testing::AssertionResult offerNotes(Tidelink& s) {
    if (auto r = s.startUp(); !r) return r;
    if (auto r = s.line.expect(downloadRequest("NOTES.TXT")); !r) return r;
    if (auto r = s.line.send(announcement("NOTES.TXT")); !r) return r;
    return s.line.expect("\xff") << " (accepting the file)";
}

::testing::AssertionResult announceNotes(Tidelink& s, std::uint32_t size) {
    if (auto r = offerNotes(s); !r) return r;
    return s.line.send(le32(size));
}

// Two blocks of a three-block file go through, then half of the third.
::testing::AssertionResult downloadMidBlock(Tidelink& s) {
    const std::string body = patterned(3000, 3);
    if (auto r = announceNotes(s, 3000); !r) return r;
    if (auto r = sendBlocks(s.line, body.substr(0, 2048)); !r) return r;
    return s.line.send(block(body.substr(2048)).substr(0, 300));
}

::testing::AssertionResult putGoAhead(Tidelink& s) {
    if (auto r = s.startUp(); !r) return r;
    if (auto r = goAhead(s.line, "UP.BIN"); !r) return r;
    return s.line.expect(le32(static_cast<std::uint32_t>(kUpload.size()))) << " (size)";
}

const HangUp kHangUps[] = {
    {"during_start_up", "", false, [](Tidelink& s) { return s.line.expect(kEbon); }},
    {"in_the_middle_of_a_reply", "ls\n", false,
     [](Tidelink& s) {
         if (auto r = s.startUp(); !r) return r;
         if (auto r = s.line.expect(kList); !r) return r;
         return s.line.send(" Directory of B:\\GEOWORKS\\DOCUMENT\n\nNOTES    TXT");
     }},
    {"in_the_middle_of_a_download_block", "get NOTES.TXT\n", false, downloadMidBlock},
    {"in_the_middle_of_a_download_block_over_an_old_file", "get NOTES.TXT\n", true, downloadMidBlock},
    {"between_the_download_announcement_and_the_size", "get NOTES.TXT\n", true,
     [](Tidelink& s) {
         if (auto r = offerNotes(s); !r) return r;
         return s.line.send(le32(3000).substr(0, 2));
     }},
    {"in_the_middle_of_an_upload_block", "put up.bin UP.BIN\n", false,
     [](Tidelink& s) {
         if (auto r = putGoAhead(s); !r) return r;
         if (auto r = s.line.expect(block(kUpload.substr(0, 1024)).substr(0, 200)); !r) return r;
         return ::testing::AssertionSuccess();
     }},
    {"while_the_host_waits_for_an_upload_verdict", "put up.bin UP.BIN\n", false,
     [](Tidelink& s) {
         if (auto r = putGoAhead(s); !r) return r;
         return s.line.expect(block(kUpload.substr(0, 1024)));
     }},
    {"at_the_disconnect", "quit\n", false,
     [](Tidelink& s) {
         if (auto r = s.startUp(); !r) return r;
         return s.line.expect(kDisconnect);
     },
     0},
};

class LineFault : public ::testing::TestWithParam<HangUp> {};

TEST_P(LineFault, EndsTheRunCleanly) {
    const HangUp& row = GetParam();
    Tidelink s({.poison = false, .typed = row.console});
    writeFile(s.cwd() / "up.bin", kUpload);
    if (row.oldFileThere) writeFile(s.cwd() / "NOTES.TXT", kOld);
    const auto before = s.dir.entries();

    ASSERT_TRUE(row.script(s));
    s.line.hangUp();
    const Exit end = s.wait();

    ASSERT_TRUE(end.ended) << "still running " << kDeadline.count() << " ms after the hang-up; it used "
                           << end.cpuSeconds << " s of CPU";
    EXPECT_EQ(end.status, row.status);
    EXPECT_LT(end.cpuSeconds, kMaxCpuSeconds) << "a spin on the dead line?";
    const std::string err = s.program().err();
    if (row.status == 0) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_FALSE(err.empty()) << "the lost line must be reported on standard error";
        EXPECT_EQ(err.find('\0'), std::string::npos);
        EXPECT_TRUE(err.ends_with("\n")) << describe(err);
    }
    // No new file (a half download under its name or a temporary one), and the old
    // file as it was.
    EXPECT_EQ(s.dir.entries(), before);
    if (row.oldFileThere) {
        EXPECT_EQ(readFile(s.cwd() / "NOTES.TXT"), kOld);
    }
}

INSTANTIATE_TEST_SUITE_P(HangUps, LineFault, ::testing::ValuesIn(kHangUps), RowName());

}  // namespace
}  // namespace reliability
