// Line editing through libedit (BSD-licensed), on wide characters. The history lives in
// memory for the session only; nothing is written to disk, and no editrc is read.
//
// A line is bytes, whatever the console's encoding: session/edit_text.h carries them
// through the editor and back unchanged, so what goes to the device is what was typed,
// and completion (session/completion.h) never loses a byte that is already on the line.
#include "console/printer.h"
#include "process/signal_safe.h"
#include "session/commands.h"
#include "session/completion.h"
#include "session/console.h"
#include "session/edit_text.h"
#include "session/ends.h"
#include "session/line_at_prompt.h"
#include "session/local.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <histedit.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace tidelink {

namespace {

// Everything the editor keeps between keys and between lines, in one place.
struct EditorState {
    // Raised by the job signals' handler, acted on by the key reader between keys.
    volatile sig_atomic_t stopAsked = 0;  // SIGTSTP: the user's suspend key
    volatile sig_atomic_t resumed = 0;    // SIGCONT: back from a stop, whoever stopped us
    volatile sig_atomic_t resized = 0;    // SIGWINCH: the window changed its size
    // The terminal as the user had it before this line was edited.
    termios cookedMode {};
    bool cookedKnown = false;
    // The keys as typed: bytes not yet a whole character, and the characters decoded.
    std::string pendingBytes;
    std::deque<wchar_t> typed;
    // The line and cursor at the last listing, so that Tab after Tab lists once, and
    // no other key came between them.
    std::wstring listedLine;
    std::size_t listedCursor = std::wstring::npos;
    // The prompt as the editor draws it, and where its output stands among the codes.
    std::wstring promptText;
    OutputCodes outputCodes;
    EditLine* editor = nullptr;
    HistoryW* history = nullptr;
} state;

// ---- Signals while a line is edited -------------------------------------------------
//
// The editor's own signal handling is off: it passes each signal on to the whole
// process group, so a shell that started this program would die of a SIGTERM meant for
// it alone. The end signals are the session's (session/ends.h), which puts back the
// terminal as it was before the editor took it. The three below
// only raise a flag; the key reader acts on it between keys, outside the handler.

void onJobSignal(int signal) {
    if (signal == SIGTSTP) state.stopAsked = 1;
    if (signal == SIGCONT) state.resumed = 1;
    if (signal == SIGWINCH) state.resized = 1;
}

constexpr int kJobSignals[] = {SIGTSTP, SIGCONT, SIGWINCH};

sigset_t jobSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kJobSignals) sigaddset(&set, s);
    return set;
}

// Stops this process alone, by the default action of SIGTSTP, with the terminal as the
// user had it; once it goes on, the editor's mode comes back and the line is drawn
// again, where the shell left the cursor.
void stopHere() {
    termios editing {};
    const bool editingKnown = ::tcgetattr(STDIN_FILENO, &editing) == 0;
    if (state.cookedKnown) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &state.cookedMode);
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
    state.resumed = 1;
}

// Does what the flags ask.
void actOnJobSignals(EditLine* el) {
    if (state.stopAsked) {
        state.stopAsked = 0;
        stopHere();
    }
    if (state.resized) {
        state.resized = 0;
        el_resize(el);
    }
    if (state.resumed) {
        state.resumed = 0;
        el_set(el, EL_REFRESH);
    }
}

// The keys as typed, one byte at a time from the terminal, decoded. The job signals
// are held back except while waiting for a key, so that none comes between a look at
// the flags and the wait: each one ends the wait and is acted on.
int keyReadError = 0;  // why the terminal could not be read, once it could not

int readKey(EditLine* el, wchar_t* key) {
    const sigset_t jobs = jobSignalSet();
    sigset_t waiting;
    (void)::sigprocmask(SIG_BLOCK, &jobs, &waiting);
    int result = 1;
    while (state.typed.empty()) {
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
            if (state.pendingBytes.empty()) {
                if (got < 0) keyReadError = errno;
                result = got == 0 ? 0 : -1;
                break;
            }
            decodeInto(state.pendingBytes, state.typed, true);
            continue;
        }
        state.pendingBytes += static_cast<char>(byte);
        decodeInto(state.pendingBytes, state.typed, false);
    }
    (void)::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    if (result != 1) return result;
    *key = state.typed.front();
    state.typed.pop_front();
    if (*key != L'\t') state.listedCursor = std::wstring::npos;  // a key between two Tabs: list again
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
        state.stopAsked = 0;
        state.resumed = 0;
        state.resized = 0;
    }
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;

private:
    struct sigaction previous_[std::size(kJobSignals)] {};
    bool installed_[std::size(kJobSignals)] {};
};

ssize_t writeEditorOutput(void*, const char* data, std::size_t size) {
    const std::string out = editorBytes(state.outputCodes, std::string_view(data, size));
    return writeAll(STDOUT_FILENO, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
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

wchar_t* prompt(EditLine*) { return state.promptText.data(); }

// ---- Tab completion --------------------------------------------------------------

// Completes the word before the cursor: a command word at the start of the line, a
// local name after a command whose row asks for one, nothing after any other (its
// arguments name things on the device). A local name goes in as put reads it, its
// pattern characters escaped, so that it names the file shown and no other.
unsigned char complete(EditLine* el, int) {
    const LineInfoW* info = el_wline(el);
    const std::wstring line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
    const std::size_t cursor = static_cast<std::size_t>(info->cursor - info->buffer);
    const Completed done = completeWord(std::wstring_view(line).substr(0, cursor));
    if (done.candidates.empty()) return CC_ERROR;
    if (done.wanted != line.substr(cursor - done.typed, done.typed)) {
        el_wdeletestr(el, static_cast<int>(done.typed));
        el_winsertstr(el, done.wanted.c_str());
        state.listedCursor = std::wstring::npos;
        return CC_REFRESH;
    }
    // Nothing to add: show what there is to choose from, once for this line.
    if (line == state.listedLine && cursor == state.listedCursor) return CC_ERROR;
    state.listedLine = line;
    state.listedCursor = cursor;
    if (editorOutput() != nullptr) std::fflush(editorOutput());  // the list comes after what the editor drew
    printer().show(candidateList(done.candidates));
    return CC_REDISPLAY;
}

void startEditor() {
    termios before {};
    const bool known = ::tcgetattr(STDIN_FILENO, &before) == 0;
    state.editor = el_init("tidelink", stdin, stdout, stderr);
    state.history = history_winit();
    HistEventW event;
    history_w(state.history, &event, H_SETSIZE, 1000);
    el_set(state.editor, EL_EDITOR, "emacs");
    el_set(state.editor, EL_SIGNAL, 0);  // signals are this program's own: see JobSignals
    // Between lines the terminal stays as the user had it: the editor would otherwise
    // force its own idea of cooked mode (echoctl and the like) onto it after each line.
    el_wset(state.editor, EL_SETTY, L"-x", L"icrnl", L"inlcr", L"igncr", L"opost", L"onlcr", L"onlret", L"isig",
            L"icanon", L"echo", L"echoe", L"echoctl", L"iexten", L"noflsh", L"echonl", L"extproc", L"flusho", nullptr);
    el_wset(state.editor, EL_GETCFN, readKey);
    el_wset(state.editor, EL_PROMPT_ESC, prompt, kLiteral);
    if (std::FILE* out = editorOutput(); out != nullptr) el_set(state.editor, EL_SETFP, 1, out);
    el_wset(state.editor, EL_HIST, history_w, state.history);
    el_wset(state.editor, EL_ADDFN, L"tidelink-complete", L"Complete a command word or a local name", complete);
    el_wset(state.editor, EL_BIND, L"^I", L"tidelink-complete", nullptr);
    // Every character from U+0080 to U+00FF goes into the line as typed. The editor
    // would take some of them for a Meta key (U+0088, C1 in UTF-8 or byte 0x88 in
    // Latin-1, would delete the word before it), but they come in names that were
    // decoded in another code page and mean themselves.
    for (wchar_t c = 0x80; c <= 0xFF; ++c) {
        const wchar_t key[] = {c, L'\0'};
        el_wset(state.editor, EL_BIND, key, L"ed-insert", nullptr);
    }
    if (known) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &before);  // as it was before el_init
}

}  // namespace

bool haveLineEditor() { return true; }

ConsoleRead editLine(const std::string& shown, const std::string& editPrompt, std::string& line) {
    if (state.editor == nullptr) startEditor();
    state.promptText = editorOutput() != nullptr ? editorPrompt(editPrompt) : std::wstring();
    printer().show(state.promptText.empty() ? shown + editPrompt : shown);
    int count = 0;
    const wchar_t* text = nullptr;
    {
        // The editor puts the terminal in a mode of its own; a signal that ends the run
        // at the prompt must leave it as it was before, not as the editor's idea of
        // cooked.
        state.cookedKnown = ::tcgetattr(STDIN_FILENO, &state.cookedMode) == 0;
        const TerminalAtEnd terminal(STDIN_FILENO);
        JobSignals jobs;
        el_resize(state.editor);  // the window may have changed while no line was edited
        text = el_wgets(state.editor, &count);
    }
    endIfLineLost();
    if (keyReadError != 0) {
        errno = keyReadError;
        return ConsoleRead::kFailed;
    }
    if (text == nullptr || count <= 0) return ConsoleRead::kEnd;
    std::wstring chars(text, static_cast<std::size_t>(count));
    if (chars.ends_with(L'\n')) chars.pop_back();
    line = encode(chars);
    if (line.find_first_not_of(' ') != std::string::npos) {
        HistEventW event;
        history_w(state.history, &event, H_ENTER, chars.c_str());
    }
    return ConsoleRead::kLine;
}

}  // namespace tidelink
