// The locales the tests run the program under beside C and C.UTF-8: a Latin-1 one,
// made for the run when the system lacks it.
#pragma once

#include <locale.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/files.h"
#include "testkit/process.h"

namespace testkit {

// The Latin-1 locale that the console tests use beside C and C.UTF-8.
inline constexpr const char* kLatin1Locale = "en_US.ISO-8859-1";

// The environment entries that make `locale` usable, or nullopt when it cannot be had.
// A locale the system lacks is made once per test run with localedef, from the
// system's locale sources, into a folder of the run's own (LOCPATH).
inline std::optional<std::vector<std::string>> localeEnvironment(const char* locale) {
    if (const locale_t known = ::newlocale(LC_CTYPE_MASK, locale, locale_t {}); known != locale_t {}) {
        ::freelocale(known);
        return std::vector<std::string> {};
    }
    if (std::string_view(locale) != kLatin1Locale) return std::nullopt;
    static const ScratchDir folder;
    static const bool made = [] {
        Process localedef({.argv = {"localedef", "-i", "en_US", "-f", "ISO-8859-1", (folder / kLatin1Locale).string()},
                           .stdinPath = "/dev/null"});
        return localedef.wait() == 0;
    }();
    if (!made) return std::nullopt;
    return std::vector<std::string> {"LOCPATH=" + folder.path().string()};
}

}  // namespace testkit
