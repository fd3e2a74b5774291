// Whole sessions against omnigo-sim, the emulated handheld: browsing, and
// files that go up and come back byte for byte, with and without faults on
// the line.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "device_harness.h"
#include "emulator.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long tidelink lets an exchange go without a byte before it says so.
constexpr std::chrono::milliseconds kStallNoticeAfter {10000};

struct SessionResult {
    int status;
    std::string console;  // after the banner
    std::string err;
};

// Runs tidelink on the emulator's port with a console script, in `cwd`.
SessionResult runSession(Emulator& sim, const fs::path& cwd, const std::string& script,
                         std::chrono::milliseconds deadline = kDeadline) {
    Program p({.argv = {TIDELINK_BIN, sim.port(), "115200"}, .cwd = cwd});
    p.input(script);
    p.closeInput();
    SessionResult r {p.wait(deadline).status, "", p.err()};
    EXPECT_TRUE(splitBanner(p.out(), sim.port(), "115200", &r.console));
    // --once: the emulator ends when the session has disconnected.
    EXPECT_EQ(sim.process().wait(), 0) << "omnigo-sim: " << describe(sim.process().err());
    return r;
}

TEST(Emulator, BrowsingAndFileCommands) {
    Emulator sim;
    ASSERT_FALSE(sim.port().empty()) << "omnigo-sim printed no port: " << describe(sim.process().err());
    writeFile(sim.documents() / "report.txt", "hello");
    ScratchDir host;
    const SessionResult r = runSession(sim, host.path(),
                                       "ls\nfree\ndrives\n"
                                       "ren report.txt r2.txt\ncopy r2.txt r3.txt\ndel r2.txt\n"
                                       "mkdir NEWDIR\ncd NEWDIR\ncd ..\nrmdir NOSUCH\n"
                                       "bogus\n?\nquit\n");
    EXPECT_EQ(r.status, 0) << describe(r.err);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.console.find("report.txt"), std::string::npos) << "listing: " << r.console;
    EXPECT_NE(r.console.find("Unrecognized command.\n"), std::string::npos);
    EXPECT_NE(r.console.find("\tls/dir              ... List current directory\n"), std::string::npos);
    EXPECT_TRUE(r.console.ends_with(kBye)) << r.console;
    EXPECT_FALSE(fs::exists(sim.documents() / "report.txt"));
    EXPECT_FALSE(fs::exists(sim.documents() / "r2.txt"));
    EXPECT_EQ(readFile(sim.documents() / "r3.txt"), "hello");
    EXPECT_TRUE(fs::is_directory(sim.documents() / "NEWDIR"));
}

// What the device saw from the host in a short session, byte for byte.
TEST(Emulator, TranscriptHoldsExactlyTheHostsCommands) {
    Emulator sim;
    ASSERT_FALSE(sim.port().empty()) << describe(sim.process().err());
    ScratchDir host;
    const SessionResult r = runSession(sim, host.path(), "ls\n\nquit\n");
    EXPECT_EQ(r.status, 0) << describe(r.err);
    EXPECT_EQ(sim.hostLines(),
              (std::vector<std::string> {"1b 45 42 4f 4e 21",
                                         "1b 43 44 42 3a 5c 67 65 6f 77 6f 72 6b 73 5c 64 6f 63 75 6d 65 6e 74 21",
                                         "1b 4c 4d 21", "1b 43 44 21", "1b 45 58"}));
}

// Bytes the handheld left on the line before the host opened it are not taken for the
// answer to EBON: the session shows what it shows without them, each reply after its
// own command.
TEST(Emulator, BytesWaitingAtOpenChangeNothing) {
    std::string consoles[2];
    for (const bool stale : {false, true}) {
        Emulator sim(stale ? std::vector<std::string> {"--stale", "old;caf\\xe9;\\e"} : std::vector<std::string> {});
        ASSERT_FALSE(sim.port().empty()) << describe(sim.process().err());
        writeFile(sim.documents() / "report.txt", "hello");
        ScratchDir host;
        const SessionResult r = runSession(sim, host.path(), "ls\ndrives\ncd ..\nquit\n");
        EXPECT_EQ(r.status, 0) << describe(r.err);
        EXPECT_EQ(r.err, "");
        consoles[stale] = r.console;
    }
    EXPECT_NE(consoles[0].find("report.txt"), std::string::npos) << consoles[0];
    EXPECT_EQ(consoles[1], consoles[0]);
}

// One request for every file of a folder brings each in turn, under the last
// part of the device's full name.
TEST(Emulator, WildcardGetBringsEveryFileOfTheDemoFolder) {
    Emulator sim({"--demo", "--full-names"});
    ASSERT_FALSE(sim.port().empty()) << describe(sim.process().err());
    ScratchDir host;
    const SessionResult r = runSession(sim, host.path(), "get *.*\nquit\n");
    EXPECT_EQ(r.status, 0) << describe(r.err);
    std::vector<std::string> onDevice;
    for (const auto& entry : fs::directory_iterator(sim.documents())) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename();
        onDevice.push_back(name);
        EXPECT_TRUE(readFile(host / name) == readFile(entry.path())) << name;
        EXPECT_NE(r.console.find("Getting file '" + name + "' ("), std::string::npos) << r.console;
    }
    std::sort(onDevice.begin(), onDevice.end());
    EXPECT_GE(onDevice.size(), 2u) << "the demo folder holds several files";
    EXPECT_EQ(host.entries(), onDevice);
    EXPECT_EQ(sim.stats().filesSent, onDevice.size());
}

// A wrong rate as the handheld's side gives it: noise that never ends a reply. The hint
// says how many bytes came and the rate in use; once the noise stops, the session
// goes on and the noise is never shown.
TEST(Emulator, NoiseAtStartUpGetsTheHintAndTheSessionGoesOn) {
    Emulator sim({"--noise-ms", "4000"});
    ASSERT_FALSE(sim.port().empty()) << describe(sim.process().err());
    writeFile(sim.documents() / "report.txt", "hello");
    ScratchDir host;
    const SessionResult r = runSession(sim, host.path(), "ls\nquit\n", 4000ms + kDeadline);
    EXPECT_EQ(r.status, 0) << describe(r.err);
    EXPECT_NE(r.err.find(" bytes came but no reply"), std::string::npos) << describe(r.err);
    EXPECT_NE(r.err.find("runs at 115200 bit/s on " + sim.port()), std::string::npos) << describe(r.err);
    EXPECT_TRUE(r.console.starts_with("B:\\geoworks\\document> ")) << describe(r.console);
    EXPECT_NE(r.console.find("report.txt"), std::string::npos) << describe(r.console);
}

// A handheld switched off in the middle of a download, the line still up: after 10 s
// without a byte, one line says what is awaited and that Ctrl-C gives up, and Ctrl-C
// then ends the run without leaving a file behind.
TEST(Emulator, AHandheldThatFallsSilentMidDownloadIsToldOnceAndCtrlCEnds) {
    Emulator sim({"--silent-after", "600"});
    ASSERT_FALSE(sim.port().empty()) << describe(sim.process().err());
    writeFile(sim.documents() / "big.bin", patterned(4000));
    ScratchDir host;
    Program p({.argv = {TIDELINK_BIN, sim.port(), "115200"}, .cwd = host.path()});
    p.input("get big.bin\n");
    const auto asked = Clock::now();
    ASSERT_TRUE(p.waitForError("Ctrl-C gives up", kStallNoticeAfter + kDeadline)) << describe(p.err());
    EXPECT_GE(Clock::now() - asked, kStallNoticeAfter - 500ms);
    EXPECT_NE(p.err().find("while waiting for a block of the file or its end"), std::string::npos) << describe(p.err());
    std::this_thread::sleep_for(1s);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait().status, 128 + SIGINT);
    const std::string err = p.err();
    const std::string notice = "Nothing from the Omnigo";
    EXPECT_EQ(err.find(notice), err.rfind(notice)) << "once: " << describe(err);
    EXPECT_EQ(host.entries(), std::vector<std::string> {}) << "no file, finished or not";
    EXPECT_NE(p.out().find("Getting file 'big.bin' (4000 bytes)"), std::string::npos) << describe(p.out());
}

// A file goes up under another name and comes back; both copies must match
// the original byte for byte.
// The progress marks on the console right after `heading`.
std::string marksAfter(const std::string& console, const std::string& heading) {
    const auto at = console.find(heading);
    if (at == std::string::npos) return "";
    const auto from = at + heading.size();
    return console.substr(from, console.find_first_not_of("#x", from) - from);
}

struct RoundTripRow {
    const char* name;
    std::string content;
    std::vector<std::string> faults;  // omnigo-sim options
    bool marksRejects = false;        // the faults are sure to show an "x"
};

class RoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(RoundTrip, PutThenGetGivesTheSameBytes) {
    const RoundTripRow& row = GetParam();
    Emulator sim(row.faults);
    ASSERT_FALSE(sim.port().empty()) << "omnigo-sim printed no port: " << describe(sim.process().err());
    ScratchDir host;
    writeFile(host / "in.bin", row.content);
    const SessionResult r = runSession(sim, host.path(), "put in.bin up.bin\nget up.bin\nquit\n", 3 * kDeadline);
    ASSERT_EQ(r.status, 0) << describe(r.err) << r.console;
    const std::string size = std::to_string(row.content.size());
    EXPECT_NE(r.console.find("Putting file 'in.bin' (" + size + " bytes) as 'up.bin'\n"), std::string::npos)
        << r.console;
    EXPECT_NE(r.console.find("Getting file 'up.bin' (" + size + " bytes)\n"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Could not"), std::string::npos) << r.console;
    EXPECT_TRUE(readFile(sim.documents() / "up.bin") == row.content) << "stored on the device";
    EXPECT_TRUE(readFile(host / "up.bin") == row.content) << "downloaded again";
    EXPECT_EQ(r.err, "");

    // Every reject shows as an "x": the device's rejects on the way up, and on
    // the way down exactly the blocks the emulator spoilt.
    const auto stats = sim.stats();
    const std::string upMarks = marksAfter(r.console, "as 'up.bin'\n");
    const std::string downMarks = marksAfter(r.console, "(" + size + " bytes)\n");
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(upMarks.begin(), upMarks.end(), 'x')), stats.rejectsSent)
        << upMarks;
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(downMarks.begin(), downMarks.end(), 'x')), stats.rejectsReceived)
        << downMarks;
    EXPECT_EQ(stats.rejectsReceived, stats.dataCorruptions + stats.crcCorruptions);
    EXPECT_EQ(stats.strayReceived, 0u);
    EXPECT_EQ(stats.protocolErrors, 0u);
    if (row.marksRejects) {
        EXPECT_GT(stats.rejectsSent + stats.rejectsReceived, 0u);
    }
}

std::string crlfText() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n" + (i % 7 ? "" : "\n\x1a");
    return text;
}

std::string escapeRuns() {
    std::string runs;
    for (int i = 0; i < 700; ++i) runs += "\x01\x02\x03\x03\x02\x01";
    return runs;
}

std::string repeatedAllBytes(int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += allByteValues();
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RoundTrip,
    ::testing::Values(RoundTripRow {"empty", "", {}}, RoundTripRow {"one_byte", "\x03", {}},
                      RoundTripRow {"exactly_1024", patterned(1024, 2), {}},
                      RoundTripRow {"1025", patterned(1025, 3), {}},
                      RoundTripRow {"about_100KB", patterned(100'000, 4), {}},
                      RoundTripRow {"all_byte_values", repeatedAllBytes(5), {}},
                      RoundTripRow {"crlf_lf_and_1a", crlfText(), {}},
                      RoundTripRow {"runs_of_01_to_03", escapeRuns(), {}},
                      RoundTripRow {"paced_like_a_real_line", patterned(3000, 9), {"--pace", "230400"}},
                      RoundTripRow {"chosen_blocks_rejected", patterned(5000, 5), {"--reject-blocks", "1,3"}, true},
                      RoundTripRow {"random_rejects", patterned(20'000, 6), {"--seed", "11", "--reject-rate", "0.3"}},
                      RoundTripRow {"corrupt_data", repeatedAllBytes(40), {"--seed", "12", "--corrupt-data", "0.3"}},
                      RoundTripRow {"corrupt_crc", escapeRuns(), {"--seed", "13", "--corrupt-crc", "0.3"}},
                      RoundTripRow {"stray_bytes", patterned(20'000, 7), {"--seed", "14", "--stray", "0.5"}},
                      RoundTripRow {"all_faults_at_once",
                                    patterned(100'000, 8),
                                    {"--seed", "15", "--reject-rate", "0.2", "--corrupt-data", "0.2", "--corrupt-crc",
                                     "0.2", "--stray", "0.2"}}),
    RowName());

}  // namespace
}  // namespace e2e
