#include "console/shown.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <unistd.h>

#include "testkit/locales.h"

namespace tidelink {
namespace {

// The locale's own idea of a printable character decides: a byte that starts none (an
// invalid or cut sequence), a C0 or C1 control and DEL are \xnn, and every printable
// character stays as its bytes, so that the shown name is the name.
TEST(ShownText, EscapesWhatIsNoPrintableCharacterOfTheLocale) {
    const struct {
        const char* name;
        std::string text;
        std::string underC;
        std::string underUtf8;
        std::string underLatin1;
    } rows[] = {
        {"ascii", "NOTES.TXT ~", "NOTES.TXT ~", "NOTES.TXT ~", "NOTES.TXT ~"},
        {"utf8", "r\xc3\xa9sum\xc3\xa9", "r\\xc3\\xa9sum\\xc3\\xa9", "r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
        {"latin1", "lat\xe9.txt", "lat\\xe9.txt", "lat\\xe9.txt", "lat\xe9.txt"},
        {"c1_in_utf8",
         "a\xc2\x9b"
         "b",
         "a\\xc2\\x9bb", "a\\xc2\\x9bb",
         "a\xc2\\x9b"
         "b"},
        {"c1_byte", "a\x9b[2J", "a\\x9b[2J", "a\\x9b[2J", "a\\x9b[2J"},
        {"cut_utf8", "caf\xc3", "caf\\xc3", "caf\\xc3", "caf\xc3"},
        {"controls", std::string("\x1b[2J\n\t\x7f\x00", 8), "\\x1b[2J\\x0a\\x09\\x7f\\x00",
         "\\x1b[2J\\x0a\\x09\\x7f\\x00", "\\x1b[2J\\x0a\\x09\\x7f\\x00"},
        {"empty", "", "", "", ""},
    };
    for (const char* locale : {"C", "C.UTF-8", testkit::kLatin1Locale}) {
        const auto environment = testkit::localeEnvironment(locale);
        ASSERT_TRUE(environment.has_value()) << locale;
        for (const std::string& entry : *environment) {
            const std::size_t equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // setlocale, not newlocale: glibc's newlocale keeps part of a LOCPATH search
        // that it never frees, which the leak checker of the sanitizer build reports.
        const std::string before = std::setlocale(LC_CTYPE, nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
        for (const auto& row : rows) {
            const std::string& expected = std::string_view(locale) == "C"         ? row.underC
                                          : std::string_view(locale) == "C.UTF-8" ? row.underUtf8
                                                                                  : row.underLatin1;
            EXPECT_EQ(shownText(row.text), expected) << row.name << " under " << locale;
        }
        EXPECT_EQ(shownText("one\ntwo\x01\n", "\n"), "one\ntwo\\x01\n") << "a kept line end, under " << locale;
        std::setlocale(LC_CTYPE, before.c_str());
    }
}

// Off a terminal a name keeps every byte but the control bytes, as scripts that read
// standard output have always had it.
TEST(Printable, OffATerminalEscapesControlBytesAlone) {
    if (::isatty(STDOUT_FILENO) != 0) GTEST_SKIP() << "standard output is a terminal here";
    const struct {
        std::string name;
        std::string shown;
    } rows[] = {
        {"NOTES.TXT", "NOTES.TXT"},
        {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
        {"caf\xe9\xff\x80", "caf\xe9\xff\x80"},
        {"\x1b[2J", "\\x1b[2J"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f"},
        {"\x7f ~", "\\x7f ~"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(printable(row.name), row.shown) << row.shown;
    EXPECT_EQ(shownReply("a\x1b[2J\x9b"), "a\x1b[2J\x9b") << "a reply off a terminal is its bytes";
}

}  // namespace
}  // namespace tidelink
