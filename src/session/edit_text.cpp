#include "session/edit_text.h"

#include <climits>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <utility>
#if __has_include(<xlocale.h>)
#include <xlocale.h>  // newlocale and uselocale, where locale.h leaves them out (macOS)
#endif
#include <vector>

namespace tidelink {

namespace {

// A byte b that is no character in the locale is the character kRawByte + b in the
// editor: a lone surrogate, which no valid decoding yields and the editor shows as an
// escape.
constexpr wchar_t kRawByte = 0xDC00;

bool isRawByte(wchar_t c) { return c >= kRawByte && c <= kRawByte + 0xFF; }

constexpr char kByteCode = 2;  // in the editor's output: the two hex digits after it are one byte
constexpr char kStandIn = 3;   // in the editor's output: the byte after it only holds a column: dropped

// Bytes of an escape sequence at `at`: ESC [ ... final, ESC ] ... BEL or ESC \, or ESC
// and one more byte. They take no column.
std::size_t escapeLength(std::string_view bytes, std::size_t at) {
    std::size_t end = at + 1;
    if (end >= bytes.size()) return 1;
    if (bytes[end] == '[') {
        for (++end; end < bytes.size(); ++end)
            if (bytes[end] >= 0x40 && bytes[end] <= 0x7E) return end + 1 - at;
        return end - at;
    }
    if (bytes[end] == ']') {
        for (++end; end < bytes.size(); ++end) {
            if (bytes[end] == '\a') return end + 1 - at;
            if (bytes[end] == '\x1b' && end + 1 < bytes.size() && bytes[end + 1] == '\\') return end + 2 - at;
        }
        return end - at;
    }
    return 2;
}

// Bytes at the start of `bytes` that are no character in the locale: how many a
// terminal shows as one character, and in how many columns. The terminal is most
// likely a UTF-8 one (a UTF-8 character there takes its width); any other byte takes
// one column, as a terminal of a single-byte code page or U+FFFD shows it.
std::pair<std::size_t, int> utf8Width(std::string_view bytes) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t {});
    if (utf8 == locale_t {}) return {1, 1};
    const locale_t before = ::uselocale(utf8);
    std::mbstate_t state {};
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, bytes.data(), bytes.size(), &state);
    const int width = n > 0 && n <= bytes.size() ? ::wcwidth(c) : -1;
    ::uselocale(before);
    if (width < 1) return {1, 1};
    return {n, width};
}

// One place on the screen: the bytes drawn there and the columns they take.
struct PromptCell {
    std::string bytes;
    int width;
    wchar_t plain;  // the one printable character it is, or 0
};

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

// ---- The bytes of a line ---------------------------------------------------------

void decodeInto(std::string& bytes, std::deque<wchar_t>& out, bool whole) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::mbstate_t state {};
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, bytes.data() + at, bytes.size() - at, &state);
        if (n == static_cast<std::size_t>(-2) && !whole) break;
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            c = kRawByte + static_cast<unsigned char>(bytes[at]);
            n = 1;
        } else if (n == 0) {
            n = 1;  // the NUL byte
        }
        out.push_back(c);
        at += n;
    }
    bytes.erase(0, at);
}

std::wstring decode(std::string_view bytes) {
    std::string rest(bytes);
    std::deque<wchar_t> chars;
    decodeInto(rest, chars, true);
    return std::wstring(chars.begin(), chars.end());
}

std::string encode(std::wstring_view text) {
    std::string out;
    std::mbstate_t state {};
    char bytes[MB_LEN_MAX];
    for (const wchar_t c : text) {
        if (isRawByte(c)) {
            out += static_cast<char>(c - kRawByte);
            continue;
        }
        const std::size_t n = std::wcrtomb(bytes, c, &state);
        if (n != static_cast<std::size_t>(-1)) out.append(bytes, n);
    }
    return out;
}

// ---- The prompt ------------------------------------------------------------------

std::wstring editorPrompt(std::string_view bytes) {
    std::vector<PromptCell> cells;
    std::string pending;  // bytes that take no column, drawn with the next cell
    int column = 0;
    std::mbstate_t state {};
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] == '\x1b') {
            const std::size_t n = escapeLength(bytes, at);
            pending.append(bytes, at, n);
            at += n;
            continue;
        }
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, bytes.data() + at, bytes.size() - at, &state);
        const std::string_view these = bytes.substr(at, n > bytes.size() ? 1 : n);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            state = {};
            const auto [size, width] = utf8Width(bytes.substr(at));
            cells.push_back({pending + std::string(bytes.substr(at, size)), width, 0});
            n = size;
        } else if (c == L'\t') {
            cells.push_back({pending + "\t", 8 - column % 8, 0});
        } else if (const int width = ::wcwidth(c); std::iswprint(static_cast<wint_t>(c)) && width > 0) {
            cells.push_back({pending + std::string(these), width, pending.empty() ? c : 0});
        } else if (std::iswprint(static_cast<wint_t>(c)) && !cells.empty()) {
            cells.back().bytes += these;  // a combining mark
            cells.back().plain = 0;
            pending.clear();
        } else {
            pending += these;  // a control
            at += n;
            continue;
        }
        pending.clear();
        column += cells.back().width;
        at += n;
    }
    if (cells.empty()) return {};
    if (!pending.empty()) {
        cells.back().bytes += pending;
        cells.back().plain = 0;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::wstring out;
    for (const PromptCell& cell : cells) {
        if (cell.plain != 0) {
            out += cell.plain;
            continue;
        }
        out += kLiteral;
        for (const char byte : cell.bytes) {
            const auto b = static_cast<unsigned char>(byte);
            out += {static_cast<wchar_t>(kByteCode), static_cast<wchar_t>(kHex[b >> 4]),
                    static_cast<wchar_t>(kHex[b & 0xF])};
        }
        out += {static_cast<wchar_t>(kStandIn), kLiteral, L'x'};
        for (int i = 1; i < cell.width; ++i) out += {kLiteral, static_cast<wchar_t>(kStandIn), kLiteral, L'x'};
    }
    return out;
}

std::string editorBytes(OutputCodes& codes, std::string_view data) {
    std::string out;
    for (const char c : data) {
        switch (codes.state) {
            case OutputCodes::kPlain:
                if (c == kByteCode)
                    codes.state = OutputCodes::kHigh;
                else if (c == kStandIn)
                    codes.state = OutputCodes::kDrop;
                else
                    out += c;
                break;
            case OutputCodes::kHigh:
                codes.high = static_cast<unsigned char>(hexValue(c) << 4);
                codes.state = OutputCodes::kLow;
                break;
            case OutputCodes::kLow:
                out += static_cast<char>(codes.high | hexValue(c));
                codes.state = OutputCodes::kPlain;
                break;
            case OutputCodes::kDrop:
                codes.state = OutputCodes::kPlain;
                break;
        }
    }
    return out;
}

}  // namespace tidelink
