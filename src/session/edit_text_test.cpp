#include "session/edit_text.h"

#include "testkit/files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <locale.h>
#include <string>

namespace tidelink {
namespace {

using namespace std::string_literals;

// The thread in `name`'s LC_CTYPE while it lives; skipped() when the system lacks it.
class InLocale {
public:
    explicit InLocale(const char* name) : locale_(::newlocale(LC_CTYPE_MASK, name, locale_t {})) {
        if (locale_ != locale_t {}) before_ = ::uselocale(locale_);
    }
    ~InLocale() {
        if (locale_ == locale_t {}) return;
        ::uselocale(before_);
        ::freelocale(locale_);
    }
    InLocale(const InLocale&) = delete;
    InLocale& operator=(const InLocale&) = delete;
    bool skipped() const { return locale_ == locale_t {}; }

private:
    locale_t locale_;
    locale_t before_ {};
};

const char* const kLocales[] = {"C", "C.UTF-8", "en_US.ISO-8859-1"};

// Whatever the bytes and the locale, a line goes through the editor's characters and
// comes back as the same bytes: UTF-8, Latin-1, a sequence cut short, controls, NUL.
TEST(EditText, BytesComeBackAsTheyWentIn) {
    const std::string lines[] = {"get NOTES.TXT",    "put caf\xc3\xa9.txt", "put caf\xe9.txt", "del \xc3",
                                 "\xff\xfe\x80\x9b", "ren \x1b[2J x\x7f",   "a\0b"s,           ""};
    for (const char* name : kLocales) {
        const InLocale locale(name);
        if (locale.skipped()) continue;
        SCOPED_TRACE(name);
        for (const std::string& line : lines) EXPECT_EQ(encode(decode(line)), line) << testkit::hexDump(line);
    }
}

// Keys come a byte at a time: a character cut short waits for its rest, unless the
// input ends, when each of its bytes stands for itself.
TEST(EditText, ACharacterCutShortWaitsForItsRest) {
    const InLocale locale("C.UTF-8");
    if (locale.skipped()) GTEST_SKIP() << "no C.UTF-8";
    std::string bytes = "a\xc3";
    std::deque<wchar_t> typed;
    decodeInto(bytes, typed, false);
    EXPECT_EQ(std::wstring(typed.begin(), typed.end()), L"a");
    EXPECT_EQ(bytes, "\xc3");
    bytes += "\xa9";
    decodeInto(bytes, typed, false);
    EXPECT_EQ(std::wstring(typed.begin(), typed.end()), L"a\u00e9");
    EXPECT_EQ(bytes, "");
    bytes = "\xc3";
    decodeInto(bytes, typed, true);
    EXPECT_EQ(encode(std::wstring(typed.begin(), typed.end())), "a\xc3\xa9\xc3");
}

// What the editor makes of a prompt: it writes the runs between kLiteral marks as they
// stand and the rest as characters, counting the columns of the rest.
struct Drawn {
    std::string bytes;
    int columns = 0;
};
Drawn drawnByTheEditor(const std::wstring& prompt) {
    Drawn drawn;
    bool literal = false;
    std::mbstate_t state {};
    char out[MB_LEN_MAX];
    for (const wchar_t c : prompt) {
        if (c == kLiteral) {
            literal = !literal;
            continue;
        }
        if (!literal) drawn.columns += ::wcwidth(c);
        const std::size_t n = std::wcrtomb(out, c, &state);
        if (n != static_cast<std::size_t>(-1)) drawn.bytes.append(out, n);
    }
    return drawn;
}

// The device's prompt reaches the screen byte for byte through the editor and its
// output stream, and the editor counts the columns the terminal gives it: none for an
// escape sequence or a control, one for a byte that is no character, a tab to the next
// stop, two for a wide character.
TEST(EditText, APromptReachesTheScreenAsItCameAndTakesItsColumns) {
    const struct {
        const char* locale;
        std::string prompt;
        int columns;  // 0: the editor draws no prompt, which is printed as it stands
    } rows[] = {
        {"C", "B:\\> ", 5},
        {"C", "\x1b[1mB\x1b[0m> ", 3},
        {"C", "\x1b]0;title\a> ", 2},
        {"C", "caf\xe9> ", 6},
        {"C.UTF-8", "caf\xc3\xa9> ", 6},
        {"C.UTF-8", "caf\xe9> ", 6},
        {"C.UTF-8", "\xe6\x97\xa5> ", 4},
        {"C.UTF-8", "e\xcc\x81> ", 3},
        {"C.UTF-8", "a\tb", 9},
        {"C.UTF-8",
         "a\x01\x7f"
         "b",
         2},
        {"en_US.ISO-8859-1", "caf\xe9> ", 6},
        {"C", "\x1b[0m", 0},
    };
    for (const auto& row : rows) {
        const InLocale locale(row.locale);
        if (locale.skipped()) continue;
        SCOPED_TRACE(row.locale + (" " + testkit::hexDump(row.prompt)));
        const std::wstring prompt = editorPrompt(row.prompt);
        if (row.columns == 0) {
            EXPECT_TRUE(prompt.empty());
            continue;
        }
        const Drawn drawn = drawnByTheEditor(prompt);
        EXPECT_EQ(drawn.columns, row.columns);
        // The output stream may get the editor's bytes in any pieces.
        OutputCodes codes;
        std::string screen;
        for (const char c : drawn.bytes) screen += editorBytes(codes, std::string_view(&c, 1));
        EXPECT_EQ(screen, row.prompt);
    }
}

}  // namespace
}  // namespace tidelink
