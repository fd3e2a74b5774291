#include "trace/text_sink.h"

namespace tidelink {

void TextSink::number(unsigned long long n, int digits, int width) {
    char d[24];
    int count = 0;
    while (n > 0 || count < digits) {
        d[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    for (int i = count; i < width; ++i) put(' ');
    while (count > 0) put(d[--count]);
}

void TextSink::hex(unsigned char b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    put(kDigits[b >> 4]);
    put(kDigits[b & 0xF]);
}

void TextSink::stamp(double ms) {
    const auto micro = static_cast<unsigned long long>(ms < 0 ? 0 : ms * 1000.0 + 0.5);
    number(micro / 1000, 1, 6);
    put('.');
    number(micro % 1000, 3);
    put(' ');
}

void TextSink::tenths(double value) {
    const auto tenths = static_cast<unsigned long long>(value < 0 ? 0 : value * 10.0 + 0.5);
    number(tenths / 10);
    put('.');
    number(tenths % 10);
}

void TextSink::escaped(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r') {
            put("\\r");
        } else if (b == '\n') {
            put("\\n");
        } else if (b == '\t') {
            put("\\t");
        } else if (b < 0x20 || b >= 0x7F) {
            put("\\x");
            hex(b);
        } else {
            put(c);
        }
    }
}

std::string escaped(std::string_view text) {
    StringSink out;
    out.escaped(text);
    return out.text;
}

std::string quoted(std::string_view text) {
    StringSink out;
    out.put('"');
    out.escaped(text);
    out.put('"');
    return out.text;
}

}  // namespace tidelink
