#include "session/completion.h"

#include "testkit/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <locale.h>
#include <string>
#include <vector>

namespace tidelink {
namespace {

// The thread in C.UTF-8's LC_CTYPE while it lives.
class InUtf8 {
public:
    InUtf8() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t {})) {
        if (locale_ != locale_t {}) before_ = ::uselocale(locale_);
    }
    ~InUtf8() {
        if (locale_ == locale_t {}) return;
        ::uselocale(before_);
        ::freelocale(locale_);
    }
    InUtf8(const InUtf8&) = delete;
    InUtf8& operator=(const InUtf8&) = delete;
    bool missing() const { return locale_ == locale_t {}; }

private:
    locale_t locale_;
    locale_t before_ {};
};

std::vector<Candidate> named(std::vector<std::string> names) {
    std::vector<Candidate> out;
    for (std::string& name : names) out.push_back({std::move(name), false});
    return out;
}

// Names share a start only up to where a character ends: two UTF-8 characters with the
// same lead byte share nothing of it, while bytes that are no character are compared
// one by one.
TEST(Completion, CommonStartEndsOnACharacterBoundary) {
    const InUtf8 utf8;
    if (utf8.missing()) GTEST_SKIP() << "no C.UTF-8";
    const struct {
        std::vector<std::string> names;
        std::string common;
    } rows[] = {
        {{"notes.txt", "nothing.bin"}, "not"},
        {{"caf\xc3\xa9", "caf\xc3\xa8"}, "caf"},
        {{"caf\xc3\xa9-1", "caf\xc3\xa9-2"}, "caf\xc3\xa9-"},
        {{"x\xe9"
          "a",
          "x\xe9"
          "b"},
         "x\xe9"},
        {{"a\x01z", "a\x01y"}, "a\x01"},
        {{"same"}, "same"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testkit::hexDump(row.common));
        EXPECT_EQ(commonStart(named(row.names)), row.common);
    }
}

// A listed name sends the terminal no control and shows each byte that is no printable
// character as \xnn; a folder ends with "/".
TEST(Completion, TheListShowsNamesSafely) {
    const InUtf8 utf8;
    if (utf8.missing()) GTEST_SKIP() << "no C.UTF-8";
    const struct {
        std::string name;
        std::string shown;
    } rows[] = {
        {"notes.txt", "notes.txt"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\\xe9"},
        {"ES\x1b[2J", "ES\\x1b[2J"},
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b1m"},
        {"del\x7f", "del\\x7f"},
        {"line\nend", "line\\x0aend"},
    };
    for (const auto& row : rows) EXPECT_EQ(shownName(row.name), row.shown);
    EXPECT_EQ(candidateList({{"a", false}, {"docs", true}}), "\r\na  docs/  \r\n");
}

// What Tab makes of the word before the cursor in a folder of files: a command word at
// the start in any case, a local name only after a command that takes one, escaped as
// put reads it, a folder with its "/", one name alone with a blank after it.
TEST(Completion, TheWordBecomesWhatTheNamesShare) {
    const InUtf8 utf8;
    if (utf8.missing()) GTEST_SKIP() << "no C.UTF-8";
    testkit::ScratchDir dir;
    for (const char* file : {"notes.txt", "nothing.bin", "a*b", "caf\xc3\xa9", ".hidden", "with blank"})
        testkit::writeFile(dir / file, "x");
    std::filesystem::create_directory(dir / "docs");
    const auto entered = dir.enter();
    const struct {
        std::wstring before;
        std::wstring wanted;  // empty: nothing completes it
        std::size_t typed;
        std::size_t candidates;
    } rows[] = {
        // clang-format off
        {L"ge",        L"get ",       2, 1},
        {L"GE",        L"get ",       2, 1},
        {L"GeT",       L"GeT ",       3, 1},  // whole as typed: its case kept
        {L"l",         L"l",          1, 4},  // ls, lcd, lpwd, lls: listed
        {L"put no",    L"not",        2, 2},
        {L"put a",     L"a\\*b ",     1, 1},
        {L"put caf",   L"caf\u00e9 ", 3, 1},
        {L"put d",     L"docs/",      1, 1},
        {L"lcd ",      L"docs/",      0, 1},
        {L"put .h",    L".hidden ",   2, 1},
        {L"put ~",     L"~/",         1, 1},
        {L"put w",     L"",           0, 0},  // no name with a blank
        {L"put docs/", L"",           0, 0},
        {L"del no",    L"",           0, 0},  // a name on the device
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.before));
        const Completed done = completeWord(row.before);
        EXPECT_EQ(done.candidates.size(), row.candidates);
        if (row.candidates == 0) continue;
        EXPECT_EQ(done.wanted, row.wanted);
        EXPECT_EQ(done.typed, row.typed);
    }
}

}  // namespace
}  // namespace tidelink
