// Line editing through libedit (BSD-licensed), on wide characters. The history lives in
// memory for the session only; nothing is written to disk, and no editrc is read.
//
// A line is bytes, whatever the console's encoding: the editor decodes what is typed
// with the locale's LC_CTYPE, and a byte that starts no character there (a Latin-1
// byte under UTF-8, any byte above 0x7F under C) is carried through the editor as a
// stand-in character and comes back as that byte. So what goes to the device is what
// was typed, and completion never loses a byte that is already on the line.
#include "console/printer.h"
#include "session/commands.h"
#include "session/console.h"
#include "session/local.h"
#include "transfer/interrupt.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <dirent.h>
#include <histedit.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tidelink {

namespace {

// A byte b that is no character in the locale is the character kRawByte + b in the
// editor: a lone surrogate, which no valid decoding yields and the editor shows as an
// escape.
constexpr wchar_t kRawByte = 0xDC00;

bool isRawByte(wchar_t c) { return c >= kRawByte && c <= kRawByte + 0xFF; }

// Decodes the characters at the start of `bytes` into `out`, byte for byte. A sequence
// cut short at the end is left in `bytes` unless `whole`.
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

// Whether the editor can draw `prompt` itself: every byte a printable character of the
// locale. Else the prompt's bytes are printed as they are, and the editor draws none.
bool editorCanDraw(const std::wstring& prompt) {
    for (const wchar_t c : prompt)
        if (isRawByte(c) || !std::iswprint(static_cast<wint_t>(c)) || ::wcwidth(c) < 0) return false;
    return true;
}

// The keys as typed, one byte at a time from the terminal, decoded.
std::string pendingBytes;
std::deque<wchar_t> typed;

int readKey(EditLine*, wchar_t* key) {
    while (typed.empty()) {
        unsigned char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (pendingBytes.empty()) return got == 0 ? 0 : -1;
            decodeInto(pendingBytes, typed, true);
            continue;
        }
        pendingBytes += static_cast<char>(byte);
        decodeInto(pendingBytes, typed, false);
    }
    *key = typed.front();
    typed.pop_front();
    return 1;
}

std::wstring promptText;

wchar_t* prompt(EditLine*) { return promptText.data(); }

// ---- Tab completion --------------------------------------------------------------

struct Candidate {
    std::string name;
    bool folder;
};

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

std::vector<Candidate> commandWords(const std::string& start) {
    std::vector<Candidate> out;
    for (const ConsoleCommand& command : consoleCommands())
        for (const std::string_view word : command.words)
            if (!word.empty() && upperCase(start) == word.substr(0, start.size()))
                out.push_back({asciiLower(word), false});
    return out;
}

// Names in the folder of `start` that begin with its last part. Hidden names only when
// that part begins with "."; no name with a blank, since the console splits a line at
// blanks and such a name could not be used as completed.
std::vector<Candidate> localNames(const std::string& start, bool foldersOnly) {
    if (start.starts_with('~') && start.find('/') == std::string::npos)
        return start == "~" ? std::vector<Candidate> {{"~", true}} : std::vector<Candidate> {};
    const std::size_t slash = start.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : expandHome(start.substr(0, slash + 1));
    const std::string part = slash == std::string::npos ? start : start.substr(slash + 1);
    std::vector<Candidate> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    for (const dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(part)) continue;
        if (name.starts_with('.') && !part.starts_with('.')) continue;
        if (name.find(' ') != std::string::npos) continue;
        struct stat st {};
        const bool isFolder = ::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (foldersOnly && !isFolder) continue;
        out.push_back({name, isFolder});
    }
    ::closedir(dir);
    return out;
}

// Completes the word before the cursor: a command word at the start of the line, a
// local name after a command whose row asks for one, nothing after any other (its
// arguments name things on the device). What is typed stays; only the rest is added.
unsigned char complete(EditLine* el, int) {
    const LineInfoW* info = el_wline(el);
    const std::wstring before(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
    const std::size_t blank = before.rfind(L' ');
    const std::size_t wordAt = blank == std::wstring::npos ? 0 : blank + 1;
    const std::string start = encode(before.substr(wordAt));
    const std::size_t first = before.find_first_not_of(L' ');

    std::vector<Candidate> candidates;
    std::string typedPart = start;  // what the candidates' names continue
    if (first == std::wstring::npos || first >= wordAt) {
        candidates = commandWords(start);
    } else {
        const std::wstring word = before.substr(first, before.find(L' ', first) - first);
        const Completion what = findCommand(encode(word)).completion;
        if (what == Completion::kNothing) return CC_ERROR;
        candidates = localNames(start, what == Completion::kLocalDirectories);
        const std::size_t slash = start.rfind('/');
        if (slash != std::string::npos) typedPart = start.substr(slash + 1);
    }
    if (candidates.empty()) return CC_ERROR;

    std::string common = candidates.front().name;
    for (const Candidate& c : candidates) {
        std::size_t same = 0;
        while (same < common.size() && same < c.name.size() && common[same] == c.name[same]) ++same;
        common.resize(same);
    }
    // Command words are matched whatever their case, names exactly.
    std::string added = common.size() > typedPart.size() ? common.substr(typedPart.size()) : std::string();
    if (candidates.size() == 1) added += candidates.front().folder ? "/" : " ";
    if (!added.empty()) {
        el_winsertstr(el, decode(added).c_str());
        return CC_REFRESH;
    }
    // Nothing to add: show what there is to choose from.
    std::string list = "\r\n";
    for (const Candidate& c : candidates) list += c.name + (c.folder ? "/" : "") + "  ";
    list += "\r\n";
    printer().show(list);
    return CC_REDISPLAY;
}

EditLine* editor = nullptr;
HistoryW* history = nullptr;

void startEditor() {
    termios before {};
    const bool known = ::tcgetattr(STDIN_FILENO, &before) == 0;
    editor = el_init("tidelink", stdin, stdout, stderr);
    history = history_winit();
    HistEventW event;
    history_w(history, &event, H_SETSIZE, 1000);
    el_set(editor, EL_EDITOR, "emacs");
    el_set(editor, EL_SIGNAL, 1);  // the terminal is put back when a signal ends the run
    // Between lines the terminal stays as the user had it: the editor would otherwise
    // force its own idea of cooked mode (echoctl and the like) onto it after each line.
    el_wset(editor, EL_SETTY, L"-x", L"icrnl", L"inlcr", L"igncr", L"opost", L"onlcr", L"onlret", L"isig", L"icanon",
            L"echo", L"echoe", L"echoctl", L"iexten", L"noflsh", L"echonl", L"extproc", L"flusho", nullptr);
    el_wset(editor, EL_GETCFN, readKey);
    el_wset(editor, EL_PROMPT, prompt);
    el_wset(editor, EL_HIST, history_w, history);
    el_wset(editor, EL_ADDFN, L"tidelink-complete", L"Complete a command word or a local name", complete);
    el_wset(editor, EL_BIND, L"^I", L"tidelink-complete", nullptr);
    if (known) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &before);  // as it was before el_init
}

}  // namespace

bool haveLineEditor() { return true; }

bool editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    if (editor == nullptr) startEditor();
    promptText = decode(editPrompt);
    const bool drawn = editorCanDraw(promptText);
    printer().show(drawn ? shown : shown + editPrompt);
    if (!drawn) promptText.clear();
    int count = 0;
    const wchar_t* text = nullptr;
    {
        // The editor puts the terminal in a mode of its own; a signal that ends the run
        // at the prompt must leave it as it was before, not as the editor's idea of
        // cooked. The handler that does it is the transfers' (transfer/interrupt.h),
        // which also removes an unfinished download.
        InterruptCleanup cleanup(STDIN_FILENO);
        text = el_wgets(editor, &count);
    }
    if (text == nullptr || count <= 0) return false;
    std::wstring chars(text, static_cast<std::size_t>(count));
    if (chars.ends_with(L'\n')) chars.pop_back();
    line = encode(chars);
    if (line.find_first_not_of(' ') != std::string::npos) {
        HistEventW event;
        history_w(history, &event, H_ENTER, chars.c_str());
    }
    return true;
}

}  // namespace tidelink
