#include "console/shown.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <unistd.h>

namespace tidelink {

namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    }
}

bool isControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Asked at each use: the fuzz build points stdout at memory, and a test's child may get
// a terminal only for one of its streams.
bool stdoutIsTerminal() {
    const int fd = ::fileno(stdout);
    return fd >= 0 && ::isatty(fd) != 0;
}

// Walks `text` one character of the locale at a time (a byte alone where none
// starts), handing each to `take` with whether it is a character and, if so, which.
template <class Take>
void eachCharacter(std::string_view text, Take take) {
    std::mbstate_t state {};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        const bool valid = n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2);
        if (!valid) state = {};
        if (!valid || n == 0) n = 1;  // no character, or the NUL byte
        take(text.substr(at, n), valid, c);
        at += n;
    }
}

}  // namespace

std::string shownText(std::string_view text, std::string_view kept) {
    std::string out;
    eachCharacter(text, [&](std::string_view bytes, bool valid, wchar_t c) {
        if (bytes.size() == 1 && kept.find(bytes[0]) != std::string_view::npos)
            out += bytes;
        else if (valid && c != L'\0' && std::iswprint(static_cast<wint_t>(c)))
            out += bytes;
        else
            appendEscaped(out, bytes);
    });
    return out;
}

std::string printable(std::string_view name) {
    if (stdoutIsTerminal()) return shownText(name);
    std::string out;
    for (const char c : name) {
        if (isControl(static_cast<unsigned char>(c)))
            appendEscaped(out, std::string_view(&c, 1));
        else
            out += c;
    }
    return out;
}

std::string shownLine(std::string_view line) { return stdoutIsTerminal() ? shownText(line) : std::string(line); }

std::string shownReply(std::string_view reply) {
    if (!stdoutIsTerminal()) return std::string(reply);
    std::string out;
    eachCharacter(reply, [&](std::string_view bytes, bool valid, wchar_t c) {
        const auto b = static_cast<unsigned char>(bytes[0]);
        const bool kept = b == '\n' || b == '\r' || b == '\t' || b == '\b';
        // A C1 control is one as a character of the locale, or as a byte that starts
        // none, which an 8-bit terminal would still obey.
        const bool c1 = valid ? c >= 0x80 && c <= 0x9F : b >= 0x80 && b <= 0x9F;
        if ((bytes.size() == 1 && isControl(b) && !kept) || c1)
            appendEscaped(out, bytes);
        else
            out += bytes;
    });
    return out;
}

}  // namespace tidelink
