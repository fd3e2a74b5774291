/*
 * Turns numbers, times and raw bytes into text one character at a time through put, which keeps
 * the column count, so nothing is allocated unless the sink does it. The free functions run the
 * same code into a StringSink.
 */
#include "trace/text_sink.h"

namespace tidelink {

void TextSink::number(unsigned long long n, int digits, int width) {
    char d[24];
    int count = 0;
    // Digits come out lowest first and are put in reverse below; `count < digits` adds leading
    // zeros and lets 0 print as "0".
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

// Ten columns and a blank at any length of run, so that what follows stays in its
// column: "%10.3f" up to 999999.999 ms, then one decimal fewer for each digit more,
// down to whole milliseconds (ten digits last for 115 days).
void TextSink::stamp(double ms) {
    const double value = ms < 0 ? 0 : ms;
    unsigned long long scale = 1000;
    for (int decimals = 3;; --decimals, scale /= 10) {
        // Rounded before the digits are counted, since that can add one: 999999.9996 becomes
        // 1000000.000, seven digits against a width of 6, so the next pass gives 1000000.00.
        const auto scaled = static_cast<unsigned long long>(value * static_cast<double>(scale) + 0.5);
        const unsigned long long whole = scaled / scale;
        const int width = decimals > 0 ? 9 - decimals : 10;
        int digits = 1;
        for (unsigned long long n = whole; n >= 10; n /= 10) ++digits;
        if (digits > width && decimals > 0) continue;
        number(whole, 1, width);
        if (decimals > 0) {
            put('.');
            // At least `decimals` digits, so that 12.046 keeps its zero.
            number(scaled % scale, decimals);
        }
        put(' ');
        return;
    }
}

void TextSink::tenths(double value) {
    // Rounded before the split, so a carry reaches the units: 2.96 becomes 30, then "3.0".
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
            // Fixed at two digits, so the escape's end is known: 0x01 before 'a' gives \x01a.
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
