// Names as they are, safe on the screen: every message on standard error shows each
// byte that is no printable character of the locale as \xnn, under C, C.UTF-8 and a
// Latin-1 locale alike, while standard output on a pipe keeps the bytes it always had;
// and the handheld's own listing goes to a pipe byte for byte, to a terminal with its
// control bytes shown.
#include "device_harness.h"
#include "testkit/on_a_terminal.h"

namespace e2e {
namespace {

// A local name, and how a message shows it under each locale.
struct NameRow {
    const char* name;
    std::string bytes;
    std::string underC, underUtf8, underLatin1;
};

const NameRow kNames[] = {
    {"latin1", "lat\xe9", "lat\\xe9", "lat\\xe9", "lat\xe9"},
    {"utf8", "caf\xc3\xa9", "caf\\xc3\\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"c1_in_utf8", "c1\xc2\x9b", "c1\\xc2\\x9b", "c1\\xc2\\x9b", "c1\xc2\\x9b"},
    {"c1_byte", "c1\x9b", "c1\\x9b", "c1\\x9b", "c1\\x9b"},
    // (put refuses ESC in a name: the listing below shows one.)
    {"control_bytes", "ct\x01\t\x7f", "ct\\x01\\x09\\x7f", "ct\\x01\\x09\\x7f", "ct\\x01\\x09\\x7f"},
};

const char* const kLocales[] = {"C", "C.UTF-8", kLatin1Locale};

using ShownCase = std::tuple<NameRow, int>;  // the name, the locale's index

class NamesInMessages : public ::testing::TestWithParam<ShownCase> {};

// put of a missing file, lcd to a missing folder and words del ignores: each says
// so on stderr with the name shown for the locale; stdout keeps the name's bytes.
TEST_P(NamesInMessages, AreShownForTheLocaleOnStderrAndAsBytesOnAPipe) {
    const auto& [row, locale] = GetParam();
    const auto environment = localeEnvironment(kLocales[locale]);
    if (!environment) GTEST_SKIP() << "no " << kLocales[locale] << " locale, nor localedef to make it";
    Tidelink::Options options {.environment = *environment};
    options.environment.push_back("LC_ALL="s + kLocales[locale]);
    Tidelink t(options);
    ASSERT_TRUE(t.startUp());
    const std::string& name = row.bytes;
    t.type("put " + name + "\nlcd " + name + "\ndel x " + name + "\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(kGetCwd, kCwd));  // after the put; a local command sends nothing
    ASSERT_TRUE(t.exchange(delCommand("x"), kCwd));
    ASSERT_TRUE(t.shutDown());
    const std::string& shown = locale == 0 ? row.underC : locale == 1 ? row.underUtf8 : row.underLatin1;
    EXPECT_EQ(t.program().err(), "'" + shown + "': No such file or directory\n" + shown +
                                     ": No such file or directory\nIgnored '" + shown +
                                     "': del takes one argument (del <file>).\n");
    EXPECT_EQ(t.console(), kShownPrompt + "Could not open '" + name + "'.\n" + kShownCwd +
                               "Could not change the local directory to '" + name + "'.\n" + kShownCwd + kShownCwd +
                               kBye);
}

std::string shownName(const ::testing::TestParamInfo<ShownCase>& row) {
    static const char* const kNamesOf[] = {"c", "utf8", "latin1"};
    return std::string(std::get<0>(row.param).name) + "_under_" + kNamesOf[std::get<1>(row.param)];
}

INSTANTIATE_TEST_SUITE_P(Locales, NamesInMessages,
                         ::testing::Combine(::testing::ValuesIn(kNames), ::testing::Values(0, 1, 2)), shownName);

// A device file named to clear the screen: on a pipe the listing is the device's bytes,
// ESC and all, as scripts keep it; at a terminal ESC and the other control bytes but
// line end, carriage return, tab and backspace are shown as \xnn.
const std::string kListing = "ES\x1b[2J.TXT\x07\r\n\tA.TXT\b\x7f\r\nB:\\>";

TEST(DeviceListing, GoesToAPipeAsItsBytes) {
    Tidelink t;
    ASSERT_TRUE(t.startUp());
    t.type("ls\n");
    t.endInput();
    ASSERT_TRUE(t.exchange(kList, kListing));
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), kShownPrompt + kListing + " " + kBye);
}

TEST(DeviceListing, ShowsItsControlBytesAtATerminal) {
    TerminalSession t("C.UTF-8", kPrompt);
    t.run.type("ls\r");
    ASSERT_TRUE(t.line.expect(kList));
    ASSERT_TRUE(t.line.send(kListing + ";"));
    ASSERT_TRUE(
        t.run.shows("ES\\x1b[2J.TXT\\x07\r\r\n\tA.TXT\b\\x7f\r\r\nB:\\> "));  // the terminal adds a CR to each LF
    EXPECT_EQ(t.run.screen().find("\x1b[2J"), std::string::npos) << describe(t.run.screen());
    ASSERT_TRUE(t.quit());
}

}  // namespace
}  // namespace e2e
