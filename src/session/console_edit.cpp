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
#include "session/ends.h"
#include "session/line_at_prompt.h"
#include "session/local.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <dirent.h>
#include <histedit.h>
#include <locale.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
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

// ---- Signals while a line is edited -------------------------------------------------
//
// The editor's own signal handling is off: it passes each signal on to the whole
// process group, so a shell that started this program would die of a SIGTERM meant for
// it alone. The end signals are the session's (session/ends.h), which puts back the
// terminal as it was before the editor took it. The three below
// only raise a flag; the key reader acts on it between keys, outside the handler.

volatile sig_atomic_t stopAsked = 0;  // SIGTSTP: the user's suspend key
volatile sig_atomic_t resumed = 0;    // SIGCONT: back from a stop, whoever stopped us
volatile sig_atomic_t resized = 0;    // SIGWINCH: the window changed its size

void onJobSignal(int signal) {
    if (signal == SIGTSTP) stopAsked = 1;
    if (signal == SIGCONT) resumed = 1;
    if (signal == SIGWINCH) resized = 1;
}

constexpr int kJobSignals[] = {SIGTSTP, SIGCONT, SIGWINCH};

sigset_t jobSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kJobSignals) sigaddset(&set, s);
    return set;
}

// The terminal as the user had it before this line was edited.
termios cookedMode {};
bool cookedKnown = false;

// Stops this process alone, by the default action of SIGTSTP, with the terminal as the
// user had it; once it goes on, the editor's mode comes back and the line is drawn
// again, where the shell left the cursor.
void stopHere() {
    termios editing {};
    const bool editingKnown = ::tcgetattr(STDIN_FILENO, &editing) == 0;
    if (cookedKnown) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &cookedMode);
    struct sigaction stop {};
    struct sigaction previous {};
    stop.sa_handler = SIG_DFL;
    (void)::sigaction(SIGTSTP, &stop, &previous);
    sigset_t set, before;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    (void)::sigprocmask(SIG_UNBLOCK, &set, &before);
    (void)::raise(SIGTSTP);  // stops here until SIGCONT
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
    (void)::sigaction(SIGTSTP, &previous, nullptr);
    if (editingKnown) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &editing);
    // The SIGCONT that woke us waits, held back: it is this stop's, and the line is
    // drawn again once, now.
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    const timespec none {};
    while (::sigtimedwait(&cont, nullptr, &none) == SIGCONT) {
    }
    resumed = 1;
}

// Does what the flags ask.
void actOnJobSignals(EditLine* el) {
    if (stopAsked) {
        stopAsked = 0;
        stopHere();
    }
    if (resized) {
        resized = 0;
        el_resize(el);
    }
    if (resumed) {
        resumed = 0;
        el_set(el, EL_REFRESH);
    }
}

// The line and cursor at the last listing, so that Tab after Tab lists once, and
// no other key came between them.
std::wstring listedLine;
std::size_t listedCursor = std::wstring::npos;

// The keys as typed, one byte at a time from the terminal, decoded. The job signals
// are held back except while waiting for a key, so that none comes between a look at
// the flags and the wait: each one ends the wait and is acted on.
std::string pendingBytes;
std::deque<wchar_t> typed;

int readKey(EditLine* el, wchar_t* key) {
    const sigset_t jobs = jobSignalSet();
    sigset_t waiting;
    (void)::sigprocmask(SIG_BLOCK, &jobs, &waiting);
    int result = 1;
    while (typed.empty()) {
        actOnJobSignals(el);
        pollfd in[] = {{STDIN_FILENO, POLLIN, 0}, lineAtPrompt()};
        if (::ppoll(in, 2, nullptr, &waiting) < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        if (lineLostAt(in[1])) {
            result = -1;
            break;
        }
        unsigned char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            if (pendingBytes.empty()) {
                result = got == 0 ? 0 : -1;
                break;
            }
            decodeInto(pendingBytes, typed, true);
            continue;
        }
        pendingBytes += static_cast<char>(byte);
        decodeInto(pendingBytes, typed, false);
    }
    (void)::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    if (result != 1) return result;
    *key = typed.front();
    typed.pop_front();
    if (*key != L'\t') listedCursor = std::wstring::npos;  // a key between two Tabs: list again
    return 1;
}

// The job signals' handler while it lives, with the actions from before back after.
class JobSignals {
public:
    JobSignals() {
        struct sigaction action {};
        action.sa_handler = onJobSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a wait for a key ends
        for (std::size_t i = 0; i < std::size(kJobSignals); ++i) {
            installed_[i] = ::sigaction(kJobSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler != SIG_IGN && ::sigaction(kJobSignals[i], &action, nullptr) == 0;
        }
    }
    ~JobSignals() {
        for (std::size_t i = 0; i < std::size(kJobSignals); ++i)
            if (installed_[i]) (void)::sigaction(kJobSignals[i], &previous_[i], nullptr);
        stopAsked = 0;
        resumed = 0;
        resized = 0;
    }
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;

private:
    struct sigaction previous_[std::size(kJobSignals)] {};
    bool installed_[std::size(kJobSignals)] {};
};

// ---- The prompt -------------------------------------------------------------------
//
// The editor draws the prompt itself, so that it can draw it again after Ctrl-L, a list
// of names or a line that wraps, and knows how wide it is. Its printable characters are
// given to the editor as they are. Every other byte (one that is no character in the
// locale, a control, an escape sequence) goes in a run that the editor writes out as it
// stands and takes for the width of the stand-in character after it. Such a run holds
// the bytes as codes that only the editor's output stream (below) reads, since the
// editor could not encode a byte that is no character: so the screen gets the device's
// bytes, and the editor the width they take.

constexpr wchar_t kLiteral = 1;  // begins and ends a run written as it stands
constexpr char kByteCode = 2;    // in the editor's output: the two hex digits after it are one byte
constexpr char kStandIn = 3;     // in the editor's output: the byte after it only holds a column: dropped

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

// The prompt for the editor, from the device's bytes; empty when nothing in it takes a
// column (then it is printed as it stands, and the editor draws none).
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

// The editor's output on its way to the terminal: a prompt's codes become its bytes.
struct OutputCodes {
    enum { kPlain, kHigh, kLow, kDrop } state = kPlain;
    unsigned char high = 0;
} outputCodes;

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

ssize_t writeEditorOutput(void*, const char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (outputCodes.state) {
            case OutputCodes::kPlain:
                if (c == kByteCode)
                    outputCodes.state = OutputCodes::kHigh;
                else if (c == kStandIn)
                    outputCodes.state = OutputCodes::kDrop;
                else
                    out += c;
                break;
            case OutputCodes::kHigh:
                outputCodes.high = static_cast<unsigned char>(hexValue(c) << 4);
                outputCodes.state = OutputCodes::kLow;
                break;
            case OutputCodes::kLow:
                out += static_cast<char>(outputCodes.high | hexValue(c));
                outputCodes.state = OutputCodes::kPlain;
                break;
            case OutputCodes::kDrop:
                outputCodes.state = OutputCodes::kPlain;
                break;
        }
    }
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

std::FILE* editorOutput() {
    static std::FILE* file = [] {
        cookie_io_functions_t io {};
        io.write = writeEditorOutput;
        std::FILE* f = ::fopencookie(nullptr, "w", io);
        if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, 4096);
        return f;
    }();
    return file;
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

// Names in `folder` (as typed, "~" and escapes read) that begin with `part`. Hidden
// names only when `part` begins with "."; no name with a blank, since the console
// splits a line at blanks and such a name could not be used as completed.
std::vector<Candidate> localNames(const std::string& folder, const std::string& part, bool foldersOnly) {
    const std::string path = folder.empty() ? "." : expandHome(patternUnescaped(folder));
    std::vector<Candidate> out;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return out;
    for (const dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(part)) continue;
        if (name.starts_with('.') && !part.starts_with('.')) continue;
        if (name.find(' ') != std::string::npos) continue;
        struct stat st {};
        const bool isFolder = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (foldersOnly && !isFolder) continue;
        out.push_back({name, isFolder});
    }
    ::closedir(dir);
    return out;
}

// The longest start that all names share, cut where a character of the locale ends:
// two names that differ inside one character share only what comes before it.
std::string commonStart(const std::vector<Candidate>& candidates) {
    std::wstring common = decode(candidates.front().name);
    for (const Candidate& c : candidates) {
        const std::wstring name = decode(c.name);
        std::size_t same = 0;
        while (same < common.size() && same < name.size() && common[same] == name[same]) ++same;
        common.resize(same);
    }
    return encode(common);
}

// A name as the candidate list shows it: each byte that is no printable character of
// the locale as \xnn (as printable() shows a control byte in the messages), so that a
// name cannot move the cursor or change the terminal.
std::string shownName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    std::mbstate_t state {};
    for (std::size_t at = 0; at < name.size();) {
        wchar_t c = 0;
        std::size_t n = std::mbrtowc(&c, name.data() + at, name.size() - at, &state);
        const bool invalid = n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0;
        if (invalid) {
            n = 1;
            state = {};
        }
        if (invalid || !std::iswprint(static_cast<wint_t>(c))) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<unsigned char>(name[at + i]);
                shown += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
            }
        } else {
            shown.append(name, at, n);
        }
        at += n;
    }
    return shown;
}

// Completes the word before the cursor: a command word at the start of the line, a
// local name after a command whose row asks for one, nothing after any other (its
// arguments name things on the device). A local name goes in as put reads it, its
// pattern characters escaped, so that it names the file shown and no other.
unsigned char complete(EditLine* el, int) {
    const LineInfoW* info = el_wline(el);
    const std::wstring line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
    const std::size_t cursor = static_cast<std::size_t>(info->cursor - info->buffer);
    const std::wstring before = line.substr(0, cursor);
    const std::size_t blank = before.rfind(L' ');
    const std::size_t wordAt = blank == std::wstring::npos ? 0 : blank + 1;
    const std::size_t first = before.find_first_not_of(L' ');

    std::vector<Candidate> candidates;
    std::wstring typedPart = before.substr(wordAt);  // what the candidates' names continue, as typed
    std::string part = encode(typedPart);            // and as the names are
    const bool names = first != std::wstring::npos && first < wordAt;
    if (!names) {
        candidates = commandWords(part);
    } else {
        const std::wstring word = before.substr(first, before.find(L' ', first) - first);
        const Completion what = findCommand(encode(word)).completion;
        if (what == Completion::kNothing) return CC_ERROR;
        const std::size_t slash = typedPart.rfind(L'/');
        const std::string folder = slash == std::wstring::npos ? "" : encode(typedPart.substr(0, slash + 1));
        if (slash != std::wstring::npos) typedPart.erase(0, slash + 1);
        part = patternUnescaped(encode(typedPart));
        if (folder.empty() && part.starts_with('~')) {
            if (part == "~") candidates.push_back({"~", true});
        } else {
            candidates = localNames(folder, part, what == Completion::kLocalDirectories);
        }
    }
    if (candidates.empty()) return CC_ERROR;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

    std::string common = commonStart(candidates);
    if (common.size() < part.size()) common = part;  // command words are matched in any case
    std::string wanted = names && common != "~" ? patternEscaped(common) : common;
    if (!names && upperCase(common) == upperCase(part)) wanted = encode(typedPart);  // as typed, its case kept
    if (candidates.size() == 1) wanted += candidates.front().folder ? "/" : " ";
    if (decode(wanted) != typedPart) {
        el_wdeletestr(el, static_cast<int>(typedPart.size()));
        el_winsertstr(el, decode(wanted).c_str());
        listedCursor = std::wstring::npos;
        return CC_REFRESH;
    }
    // Nothing to add: show what there is to choose from, once for this line.
    if (line == listedLine && cursor == listedCursor) return CC_ERROR;
    listedLine = line;
    listedCursor = cursor;
    std::string list = "\r\n";
    for (const Candidate& c : candidates) list += shownName(c.name) + (c.folder ? "/" : "") + "  ";
    list += "\r\n";
    if (editorOutput() != nullptr) std::fflush(editorOutput());  // the list comes after what the editor drew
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
    el_set(editor, EL_SIGNAL, 0);  // signals are this program's own: see JobSignals
    // Between lines the terminal stays as the user had it: the editor would otherwise
    // force its own idea of cooked mode (echoctl and the like) onto it after each line.
    el_wset(editor, EL_SETTY, L"-x", L"icrnl", L"inlcr", L"igncr", L"opost", L"onlcr", L"onlret", L"isig", L"icanon",
            L"echo", L"echoe", L"echoctl", L"iexten", L"noflsh", L"echonl", L"extproc", L"flusho", nullptr);
    el_wset(editor, EL_GETCFN, readKey);
    el_wset(editor, EL_PROMPT_ESC, prompt, kLiteral);
    if (std::FILE* out = editorOutput(); out != nullptr) el_set(editor, EL_SETFP, 1, out);
    el_wset(editor, EL_HIST, history_w, history);
    el_wset(editor, EL_ADDFN, L"tidelink-complete", L"Complete a command word or a local name", complete);
    el_wset(editor, EL_BIND, L"^I", L"tidelink-complete", nullptr);
    // Every character from U+0080 to U+00FF goes into the line as typed. The editor
    // would take some of them for a Meta key (U+0088, C1 in UTF-8 or byte 0x88 in
    // Latin-1, would delete the word before it), but they come in names that were
    // decoded in another code page and mean themselves.
    for (wchar_t c = 0x80; c <= 0xFF; ++c) {
        const wchar_t key[] = {c, L'\0'};
        el_wset(editor, EL_BIND, key, L"ed-insert", nullptr);
    }
    if (known) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &before);  // as it was before el_init
}

}  // namespace

bool haveLineEditor() { return true; }

bool editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    if (editor == nullptr) startEditor();
    promptText = editorOutput() != nullptr ? editorPrompt(editPrompt) : std::wstring();
    printer().show(promptText.empty() ? shown + editPrompt : shown);
    int count = 0;
    const wchar_t* text = nullptr;
    {
        // The editor puts the terminal in a mode of its own; a signal that ends the run
        // at the prompt must leave it as it was before, not as the editor's idea of
        // cooked.
        cookedKnown = ::tcgetattr(STDIN_FILENO, &cookedMode) == 0;
        const TerminalAtEnd terminal(STDIN_FILENO);
        JobSignals jobs;
        el_resize(editor);  // the window may have changed while no line was edited
        text = el_wgets(editor, &count);
    }
    endIfLineLost();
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
