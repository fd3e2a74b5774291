// The trace's text, written into a sink that is either a string (an item written out as
// it ends) or a fixed buffer (what a signal handler writes, which may not allocate), so
// that both lay out an item through the same code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidelink {

class TextSink {
public:
    void put(char c) {
        write(c);
        column_ = c == '\n' ? 0 : column_ + 1;
    }
    void put(std::string_view text) {
        for (const char c : text) put(c);
    }
    // Blanks up to `column`, counted from the last line end.
    void padTo(std::size_t column) {
        while (column_ < column) put(' ');
    }
    std::size_t column() const { return column_; }

    // An unsigned number with at least `digits` digits, right-aligned in `width`.
    void number(unsigned long long n, int digits = 1, int width = 0);
    // Two lower-case hex digits.
    void hex(unsigned char b);
    // Milliseconds as an item's stamp, "%10.3f " as printf writes it, and eleven
    // columns still when the run has gone on past 1,000 s (fewer decimals).
    void stamp(double ms);
    // A non-negative figure with one decimal, "%.1f".
    void tenths(double value);
    // Text from the line as a person reads it: control bytes as \r, \n, \t or \xNN, and
    // so is every byte from 0x80 up, so that a trace of a wrong rate stays text for grep
    // (the hex beside it has the bytes).
    void escaped(std::string_view text);

protected:
    ~TextSink() = default;
    virtual void write(char c) = 0;

private:
    std::size_t column_ = 0;
};

// A sink that builds a string.
class StringSink final : public TextSink {
public:
    std::string text;

private:
    void write(char c) override { text += c; }
};

// TextSink::escaped into a string, and the same between double quotes.
std::string escaped(std::string_view text);
std::string quoted(std::string_view text);

}  // namespace tidelink
