// Device path resolution: the guard between the host's text and the served
// folder.
#include <gtest/gtest.h>

#include "device_path.h"
#include "test_support.h"

namespace tidelink::sim {
namespace {

using testkit::ScratchDir;

DevicePath document() { return DevicePath {'B', {"geoworks", "document"}}; }

TEST(ParsePath, ResolvesDosFormsAndNeverRisesAboveADriveRoot) {
    const struct {
        std::string text;
        PathStatus status;
        std::string shown;  // when ok
    } cases[] = {
        {"", PathStatus::ok, "B:\\geoworks\\document"},
        {"..", PathStatus::ok, "B:\\geoworks"},
        {"..\\..", PathStatus::ok, "B:\\"},
        {"\\", PathStatus::ok, "B:\\"},
        {"C:", PathStatus::ok, "C:\\"},
        {"c:system", PathStatus::ok, "C:\\system"},
        {"C:\\SYSTEM\\", PathStatus::ok, "C:\\SYSTEM"},
        {"archive\\.\\x", PathStatus::ok, "B:\\geoworks\\document\\archive\\x"},
        {"a\\\\b", PathStatus::ok, "B:\\geoworks\\document\\a\\b"},
        {"a\\..\\..\\x", PathStatus::ok, "B:\\geoworks\\x"},
        // Ways out of the served folder.
        {"..\\..\\..", PathStatus::aboveRoot, ""},
        {"..\\..\\..\\etc\\passwd", PathStatus::aboveRoot, ""},
        {"B:\\..\\..", PathStatus::aboveRoot, ""},
        {"\\..", PathStatus::aboveRoot, ""},
        {"C:..", PathStatus::aboveRoot, ""},
        {"a/b", PathStatus::invalidName, ""},
        {"/etc/passwd", PathStatus::invalidName, ""},
        {"..\\../x", PathStatus::invalidName, ""},
        {"...", PathStatus::invalidName, ""},
        {".hidden", PathStatus::invalidName, ""},
        {std::string("a\0b", 3), PathStatus::invalidName, ""},
        {"x:y:z", PathStatus::invalidName, ""},
        {"1:\\x", PathStatus::invalidName, ""},
        {"semi;colon", PathStatus::invalidName, ""},
        {"*.txt", PathStatus::invalidName, ""},
        {std::string(256, 'n'), PathStatus::tooLong, ""},
    };
    for (const auto& c : cases) {
        Parsed p = parsePath(document(), c.text);
        EXPECT_EQ(p.status, c.status) << c.text;
        if (c.status == PathStatus::ok) {
            EXPECT_EQ(showPath(p.path), c.shown) << c.text;
        } else {
            EXPECT_EQ(p.path, document()) << c.text;  // an error leaves the path as it was
        }
    }
}

TEST(ParsePath, AllowsWildcardsInTheLastNameOnly) {
    EXPECT_EQ(parsePath(document(), "*.TXT", true).status, PathStatus::ok);
    EXPECT_EQ(showPath(parsePath(document(), "C:\\N?TES.*", true).path), "C:\\N?TES.*");
    EXPECT_EQ(parsePath(document(), "*\\x", true).status, PathStatus::invalidName);
    EXPECT_EQ(parsePath(document(), "*\\..", true).status, PathStatus::invalidName);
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
        EXPECT_EQ(matchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

class LocateTest : public ::testing::Test {
protected:
    void SetUp() override {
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

    Located at(const std::string& text) { return locate(root, parsePath(DevicePath {'B', {}}, text).path); }

    ScratchDir scratch;
    std::string root, outside;
};

TEST_F(LocateTest, MatchesNamesCaseBlindAndReportsTheirCaseOnDisk) {
    Located l = at("GEOWORKS\\DOCUMENT\\notes.txt");
    EXPECT_EQ(l.status, PathStatus::ok);
    EXPECT_EQ(l.kind, Kind::file);
    EXPECT_EQ(showPath(l.path), "B:\\geoworks\\document\\NOTES.TXT");
    EXPECT_EQ(l.host, root + "/B/geoworks/document/NOTES.TXT");

    Located missing = at("geoworks\\New.Txt");
    EXPECT_EQ(missing.status, PathStatus::ok);
    EXPECT_EQ(missing.kind, Kind::missing);
    EXPECT_EQ(missing.host, root + "/B/geoworks/New.Txt");
}

TEST_F(LocateTest, RefusesLinksMissingFoldersAndForeignDrives) {
    const struct {
        const char* text;
        PathStatus status;
    } cases[] = {
        {"LINK", PathStatus::denied},
        {"LINK\\TARGET.TXT", PathStatus::denied},
        {"FILE.LNK", PathStatus::denied},
        {"nodir\\x", PathStatus::notFound},
        {"geoworks\\document\\NOTES.TXT\\x", PathStatus::notFound},
        {"D:\\", PathStatus::noDrive},
        {"E:\\TARGET.TXT", PathStatus::noDrive},  // a drive folder that is a link
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.text).status, c.status) << c.text;
    EXPECT_EQ(listFolder(root + "/B"), (std::vector<std::string> {"FILE.LNK", "geoworks", "LINK"}));
}

}  // namespace
}  // namespace tidelink::sim
