// The line editor's text, apart from the editor: how a line's bytes travel through an
// editor of wide characters and come back unchanged, and how a prompt of the device's
// bytes is given to the editor so that it knows the columns it takes. Pure functions
// of the bytes and the locale's LC_CTYPE (the thread's, as uselocale sets it).
//
// A line is bytes, whatever the console's encoding: the editor decodes what is typed
// with the locale, and a byte that starts no character there (a Latin-1 byte under
// UTF-8, any byte above 0x7F under C) is carried through the editor as a stand-in
// character and comes back as that byte.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tidelink {

// Decodes the characters at the start of `bytes` into `out`, byte for byte. A sequence
// cut short at the end is left in `bytes` unless `whole`.
void decodeInto(std::string& bytes, std::deque<wchar_t>& out, bool whole);

// All of `bytes` as the editor's characters, and those back as the bytes.
std::wstring decode(std::string_view bytes);
std::string encode(std::wstring_view text);

// The editor draws the prompt itself, so that it can draw it again after Ctrl-L, a list
// of names or a line that wraps, and knows how wide it is. Its printable characters are
// given to the editor as they are. Every other byte (one that is no character in the
// locale, a control, an escape sequence) goes in a run that the editor writes out as it
// stands and takes for the width of the stand-in character after it. Such a run holds
// the bytes as codes that only editorBytes reads, since the editor could not encode a
// byte that is no character: so the screen gets the device's bytes, and the editor the
// width they take.
inline constexpr wchar_t kLiteral = 1;  // begins and ends a run written as it stands

// The prompt for the editor, from the device's bytes; empty when nothing in it takes a
// column (then it is printed as it stands, and the editor draws none).
std::wstring editorPrompt(std::string_view bytes);

// Where the editor's output stands among a prompt's codes, from one write to the next.
struct OutputCodes {
    enum { kPlain, kHigh, kLow, kDrop } state = kPlain;
    unsigned char high = 0;
};

// The editor's output `data` on its way to the terminal: a prompt's codes become its
// bytes, and the stand-ins that only hold a column are dropped.
std::string editorBytes(OutputCodes& codes, std::string_view data);

}  // namespace tidelink
