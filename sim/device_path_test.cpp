// Device path resolution: the guard between the host's text and the served
// folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "device_path.h"
#include "host_files.h"
#include "test_support.h"

namespace tidelink::sim {
namespace {

using testkit::ScratchDir;

DevicePath document() { return DevicePath {'B', {"geoworks", "document"}}; }

TEST(ParsePath, ResolvesDosFormsAndNeverRisesAboveADriveRoot) {
    // The text is a std::string so that a row can carry a NUL byte, built with an explicit length;
    // a plain C string would end at it and test "a" instead.
    const struct {
        std::string text;
        PathStatus status;
        std::string shown;  // when ok
    } cases[] = {
        {"", PathStatus::kOk, "B:\\geoworks\\document"},
        {"..", PathStatus::kOk, "B:\\geoworks"},
        {"..\\..", PathStatus::kOk, "B:\\"},
        {"\\", PathStatus::kOk, "B:\\"},
        {"C:", PathStatus::kOk, "C:\\"},
        {"c:system", PathStatus::kOk, "C:\\system"},
        {"C:\\SYSTEM\\", PathStatus::kOk, "C:\\SYSTEM"},
        {"archive\\.\\x", PathStatus::kOk, "B:\\geoworks\\document\\archive\\x"},
        {"a\\\\b", PathStatus::kOk, "B:\\geoworks\\document\\a\\b"},
        {"a\\..\\..\\x", PathStatus::kOk, "B:\\geoworks\\x"},
        // Ways out of the served folder.
        {"..\\..\\..", PathStatus::kAboveRoot, ""},
        {"..\\..\\..\\etc\\passwd", PathStatus::kAboveRoot, ""},
        {"B:\\..\\..", PathStatus::kAboveRoot, ""},
        {"\\..", PathStatus::kAboveRoot, ""},
        {"C:..", PathStatus::kAboveRoot, ""},
        {"a/b", PathStatus::kInvalidName, ""},
        {"/etc/passwd", PathStatus::kInvalidName, ""},
        {"..\\../x", PathStatus::kInvalidName, ""},
        {"...", PathStatus::kInvalidName, ""},
        {".hidden", PathStatus::kInvalidName, ""},
        {std::string("a\0b", 3), PathStatus::kInvalidName, ""},
        {"x:y:z", PathStatus::kInvalidName, ""},
        {"1:\\x", PathStatus::kInvalidName, ""},
        {"semi;colon", PathStatus::kInvalidName, ""},
        {"*.txt", PathStatus::kInvalidName, ""},
        {std::string(256, 'n'), PathStatus::kTooLong, ""},
    };
    for (const auto& c : cases) {
        // Only the text counts here, so none of the names has to exist. For "a\..\..\x" the names
        // grow to geoworks, document, a; the two ".." drop a and document, and x gives
        // B:\geoworks\x.
        Parsed p = parsePath(document(), c.text);
        EXPECT_EQ(p.status, c.status) << c.text;
        if (c.status == PathStatus::kOk) {
            EXPECT_EQ(showPath(p.path), c.shown) << c.text;
        } else {
            // This holds even for "C:..", where the text named another drive before it failed.
            EXPECT_EQ(p.path, document()) << c.text;  // an error leaves the path as it was
        }
    }
}

TEST(ParsePath, AllowsWildcardsInTheLastNameOnly) {
    EXPECT_EQ(parsePath(document(), "*.TXT", true).status, PathStatus::kOk);
    // Parsing keeps the wildcards as they are written; expanding them against a folder is a
    // separate step.
    EXPECT_EQ(showPath(parsePath(document(), "C:\\N?TES.*", true).path), "C:\\N?TES.*");
    EXPECT_EQ(parsePath(document(), "*\\x", true).status, PathStatus::kInvalidName);
    // The ".." would drop the "*" again, but each name is checked as it comes, and here the
    // wildcard is not in the last one.
    EXPECT_EQ(parsePath(document(), "*\\..", true).status, PathStatus::kInvalidName);
}

TEST(MatchPattern, IsDosLikeAndCaseBlind) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.TXT", "notes.txt", true},       {"*.TXT", "NOTES.BMP", false},    {"*.*", "README", true},
        {"NOTES.*", "NOTES", true},         {"N?TES.TXT", "NOTES.TXT", true}, {"?", "", false},
        {"a*b*c", "aXXbYYc", true},         {"a*b*c", "aXXbYY", false},       {"*", "x", true},
        {"NOTES.TXT", "NOTES.TXTX", false},
    };
    for (const auto& c : cases) {
        // The whole name has to match: in "a*b*c" the stars take XX and YY, and without a final c
        // the match fails. "NOTES.*" accepts NOTES through the rule for patterns ending in ".*".
        EXPECT_EQ(matchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

class LocateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The served root and the outside folder are siblings, so a link that was followed would
        // reach a real file and the lookup would succeed visibly.
        root = scratch.path().string() + "/root";
        outside = scratch.path().string() + "/outside";
        test_support::makeDir(root);
        test_support::makeDir(outside);
        test_support::makeDir(root + "/B");
        test_support::makeDir(root + "/B/geoworks");
        test_support::makeDir(root + "/B/geoworks/document");
        testkit::writeFile(root + "/B/geoworks/document/NOTES.TXT", "A");
        testkit::writeFile(root + "/B/.secret", "A");
        testkit::writeFile(outside + "/TARGET.TXT", "A");
        symlink(outside.c_str(), (root + "/B/LINK").c_str());
        symlink((outside + "/TARGET.TXT").c_str(), (root + "/B/FILE.LNK").c_str());
        symlink(outside.c_str(), (root + "/E").c_str());
    }

    // The parse status is dropped, so pass only text that parses: after an error the path is still
    // B:\, and the test would look up the drive root instead.
    Located at(const std::string& text) { return locate(root, parsePath(DevicePath {'B', {}}, text).path); }

    ScratchDir scratch;
    std::string root, outside;
};

TEST_F(LocateTest, MatchesNamesCaseBlindAndReportsTheirCaseOnDisk) {
    Located l = at("GEOWORKS\\DOCUMENT\\notes.txt");
    EXPECT_EQ(l.status, PathStatus::kOk);
    EXPECT_EQ(l.kind, Kind::kFile);
    EXPECT_EQ(showPath(l.path), "B:\\geoworks\\document\\NOTES.TXT");
    EXPECT_EQ(l.host, root + "/B/geoworks/document/NOTES.TXT");

    Located missing = at("geoworks\\New.Txt");
    EXPECT_EQ(missing.status, PathStatus::kOk);
    // A missing last name is no error, so a caller can create the entry at host. Its case is the
    // one given, as the disk has none to offer.
    EXPECT_EQ(missing.kind, Kind::kMissing);
    EXPECT_EQ(missing.host, root + "/B/geoworks/New.Txt");
}

// A folder's listing is kept between lookups: the device's own stores, replacements
// and dropped temporary files keep it right without a second read, and a change by
// someone else (in a later clock tick) is seen too.
TEST_F(LocateTest, AKeptListingFollowsEveryChange) {
    const std::string folder = root + "/B/geoworks/document";
    // This first lookup reads the folder, so the steps below test how the kept listing is
    // maintained, not a first read.
    EXPECT_EQ(at("geoworks\\document\\notes.txt").kind, Kind::kFile);
    {
        TempFile stored(folder);
        ASSERT_TRUE(stored.ok());
        ASSERT_TRUE(stored.commit(folder + "/New.Txt"));
        TempFile replaced(folder);
        ASSERT_TRUE(replaced.commit(folder + "/NOTES.TXT"));
        // Not committed, so it is dropped at the closing brace, before the listing is checked.
        TempFile dropped(folder);
        ASSERT_TRUE(dropped.ok());
    }
    EXPECT_EQ(showPath(at("geoworks\\document\\NEW.TXT").path), "B:\\geoworks\\document\\New.Txt");
    // The order ignores case: e sorts before o, while plain byte order would put NOTES.TXT first.
    // The replaced file appears once.
    EXPECT_EQ(listFolder(folder), (std::vector<std::string> {"New.Txt", "NOTES.TXT"}));

    // Moves the rename into a later clock tick than the last read; in the same tick the folder's
    // times might not change and the old listing would still be used.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A direct rename bypasses changeFolder, as another process would, so only the folder's own
    // times can reveal it.
    ASSERT_EQ(::rename((folder + "/New.Txt").c_str(), (folder + "/OTHER.TXT").c_str()), 0);
    EXPECT_EQ(at("geoworks\\document\\new.txt").kind, Kind::kMissing);
    EXPECT_EQ(showPath(at("geoworks\\document\\other.txt").path), "B:\\geoworks\\document\\OTHER.TXT");
}

TEST_F(LocateTest, RefusesLinksMissingFoldersAndForeignDrives) {
    const struct {
        const char* text;
        PathStatus status;
    } cases[] = {
        {"LINK", PathStatus::kDenied},
        {"LINK\\TARGET.TXT", PathStatus::kDenied},
        {"FILE.LNK", PathStatus::kDenied},
        {"nodir\\x", PathStatus::kNotFound},
        {"geoworks\\document\\NOTES.TXT\\x", PathStatus::kNotFound},
        {"D:\\", PathStatus::kNoDrive},
        {"E:\\TARGET.TXT", PathStatus::kNoDrive},  // a drive folder that is a link
    };
    // A link is refused both as the last name and on the way, but a linked drive folder counts as
    // no drive. A file used as a folder is reported as not found.
    for (const auto& c : cases) EXPECT_EQ(at(c.text).status, c.status) << c.text;
    // Links are listed although locate refuses them, so a caller that offers entries must still
    // check each one. The dot file .secret is left out.
    EXPECT_EQ(listFolder(root + "/B"), (std::vector<std::string> {"FILE.LNK", "geoworks", "LINK"}));
}

}  // namespace
}  // namespace tidelink::sim
