#include "transfer/progress.h"

#include "console/printer.h"
#include "link/line.h"
#include "process/signal_safe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace tidelink {

// ---- The texts -------------------------------------------------------------------

namespace {

// Bytes in the unit that suits the file's size, so both figures read alike.
std::string amountText(std::uint32_t done, std::uint32_t size) {
    if (size < 1000) return formatted("%u of %u bytes", done, size);
    if (size < 1000000) return formatted("%.1f of %.1f kB", done / 1e3, size / 1e3);
    return formatted("%.2f of %.2f MB", done / 1e6, size / 1e6);
}

std::string rateText(double bytesPerSecond) {
    if (bytesPerSecond < 999.5) return formatted("%.0f B/s", bytesPerSecond);
    if (bytesPerSecond < 999950) return formatted("%.1f kB/s", bytesPerSecond / 1e3);
    return formatted("%.1f MB/s", bytesPerSecond / 1e6);
}

// Whole seconds as "42 s", "3:07" or "1:02:09".
std::string clockText(long seconds) {
    if (seconds < 60) return formatted("%ld s", seconds);
    if (seconds < 3600) return formatted("%ld:%02ld", seconds / 60, seconds % 60);
    return formatted("%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

unsigned percent(const ProgressFigures& f) {
    if (f.size == 0) return 100;
    return static_cast<unsigned>(std::uint64_t {f.done} * 100 / f.size);
}

bool rateKnown(const ProgressFigures& f) { return f.done > 0 && f.seconds > 0; }

}  // namespace

std::string statusText(const ProgressFigures& f, std::size_t room) {
    const std::string pct = formatted("%u%%", percent(f));
    const std::string amount = amountText(f.done, f.size);
    const std::string again = formatted("%u sent again", f.resent);
    std::string rate, left;
    if (f.stalled) {
        left = "stalled";
    } else if (rateKnown(f)) {
        const double bytesPerSecond = f.done / f.seconds;
        rate = rateText(bytesPerSecond);
        left = clockText(std::lround(std::ceil((f.size - f.done) / bytesPerSecond))) + " left";
    }
    // From the fullest form down to the percent alone; a piece not known yet is left out.
    const std::string* const forms[][5] = {
        {&pct, &amount, &rate, &left, &again},      {&pct, &rate, &left, &again, nullptr},
        {&pct, &left, &again, nullptr, nullptr},    {&pct, &left, nullptr, nullptr, nullptr},
        {&pct, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& form : forms) {
        std::string text;
        for (const std::string* piece : form) {
            if (piece == nullptr || piece->empty()) continue;
            if (!text.empty()) text += "  ";
            text += *piece;
        }
        if (text.size() <= room) return text;
    }
    return "";
}

std::string summaryText(const ProgressFigures& f) {
    const double seconds = f.seconds < 0 ? 0 : f.seconds;
    const std::string took = seconds < 59.95 ? formatted("%.1f s", seconds) : clockText(std::lround(seconds));
    std::string text = formatted("%u bytes in %s", f.size, took.c_str());
    if (rateKnown(f)) text += " (" + rateText(f.done / f.seconds) + ")";
    if (f.resent == 0) return text + ", no block sent again";
    return text + formatted(", %u block%s sent again", f.resent, f.resent == 1 ? "" : "s");
}

// ---- The screen ------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// At most this often: a redraw costs a few dozen bytes to the terminal.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Blanks at least between the last mark and a status just drawn.
constexpr std::size_t kGap = 2;

constexpr const char* kSave = "\0337";
constexpr const char* kRestore = "\0338";
constexpr const char* kWrapOff = "\033[?7l";
constexpr const char* kWrapOn = "\033[?7h";
constexpr const char* kEraseBelow = "\033[J";  // from the cursor to the end of the screen

FileProgress* current = nullptr;

// Whether eraseProgressForExit has a status to erase after the marks.
volatile std::sig_atomic_t statusShown = 0;

// The program went on after a stop: the cursor is no longer where the marks end.
volatile std::sig_atomic_t resumed = 0;

// The marks kept to draw their row again: more than any terminal is wide.
constexpr std::size_t kRecentMarks = 4096;

// Ctrl-Z: the status leaves the screen before the shell writes below the marks, then
// the program stops as by the default action; once it goes on, the resume is noted.
void onStop(int) {
    const int saved = errno;
    static const char erase[] = "\033[?7h\033[J";
    if (statusShown != 0) (void)writeAll(STDERR_FILENO, erase, sizeof erase - 1);
    statusShown = 0;
    struct sigaction stop {};
    struct sigaction mine {};
    stop.sa_handler = SIG_DFL;
    (void)::sigaction(SIGTSTP, &stop, &mine);
    sigset_t set;
    sigset_t before;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    (void)::sigprocmask(SIG_UNBLOCK, &set, &before);
    (void)::raise(SIGTSTP);  // stops here until SIGCONT
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
    (void)::sigaction(SIGTSTP, &mine, nullptr);
    resumed = 1;
    errno = saved;
}

// Any other stop (SIGSTOP, SIGTTOU) leaves the status where it is; the resume is
// noted all the same.
void onContinue(int) { resumed = 1; }

// The two handlers while a live status is drawn, the actions from before back after.
// A SIGTSTP that came ignored stays ignored.
class StopHandlers {
public:
    StopHandlers() {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = onStop;
        tstp_ = ::sigaction(SIGTSTP, nullptr, &previousTstp_) == 0 && previousTstp_.sa_handler != SIG_IGN &&
                ::sigaction(SIGTSTP, &action, nullptr) == 0;
        action.sa_handler = onContinue;
        cont_ = ::sigaction(SIGCONT, &action, &previousCont_) == 0;
        resumed = 0;
    }
    ~StopHandlers() {
        if (tstp_) (void)::sigaction(SIGTSTP, &previousTstp_, nullptr);
        if (cont_) (void)::sigaction(SIGCONT, &previousCont_, nullptr);
    }
    StopHandlers(const StopHandlers&) = delete;
    StopHandlers& operator=(const StopHandlers&) = delete;

private:
    struct sigaction previousTstp_ {};
    struct sigaction previousCont_ {};
    bool tstp_ = false;
    bool cont_ = false;
};

std::optional<StopHandlers> stopHandlers;

}  // namespace

FileProgress::FileProgress(std::uint32_t size) : start_(Clock::now()), lastDraw_(start_) {
    figures_.size = size;
    const TerminalFacts& terminal = printer().facts();
    if (!terminal.errTerminal) return;
    current = this;
    // A status drawn on a line of its own would be written over by the marks coming
    // later through a pipe (`| tee log`): it goes only beside the marks themselves.
    shared_ = terminal.sharedLine;  // with standard error a terminal: that terminal
    mode_ = terminal.takesControls ? Mode::kLive : Mode::kPlain;
    if (mode_ == Mode::kLive) {
        printer().besideMarks(this);
        stopHandlers.emplace();
        draw();
    }
}

FileProgress::~FileProgress() {
    if (current == this) current = nullptr;
    if (mode_ == Mode::kLive) {
        printer().besideMarks(nullptr);
        stopHandlers.reset();
    }
    if (shown_) erase();
}

void FileProgress::block(bool accepted, std::size_t bytes) {
    ++marks_;
    if (accepted)
        figures_.done =
            bytes >= figures_.size - figures_.done ? figures_.size : figures_.done + static_cast<std::uint32_t>(bytes);
    else
        ++figures_.resent;
    if (mode_ != Mode::kLive) return;
    recent_ += accepted ? '#' : 'x';
    if (recent_.size() > 2 * kRecentMarks) recent_.erase(0, recent_.size() - kRecentMarks);
    if (resumed != 0)
        resume();
    else if (Clock::now() - lastDraw_ >= kRedrawEvery)
        draw();
    else if (shown_ && onLine() % width_ >= statusColumn_)
        erase();  // the marks have reached it; it comes back, shorter, at the next redraw
}

void FileProgress::finish(MarksLine marksLine) {
    if (current == this) current = nullptr;
    if (mode_ == Mode::kLive) {
        printer().besideMarks(nullptr);
        stopHandlers.reset();
    }
    if (mode_ == Mode::kOff || finished_) return;
    finished_ = true;
    figures_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string out;
    if (!shared_) {
        out = summaryText(figures_) + "\n";  // the marks are elsewhere
    } else {
        // After a full row the cursor waits on its last mark; there is nothing after it.
        const bool rowFull = onLine() > 0 && onLine() % printer().width() == 0;
        if (mode_ == Mode::kLive && !rowFull) out = kEraseBelow;
        if (onLine() > 0) out += "\n";
        out += summaryText(figures_);
        if (marksLine == MarksLine::kStaysOpen) out += "\n";
    }
    write(out);
    shown_ = false;
    statusShown = 0;
}

void FileProgress::draw() {
    const Clock::time_point now = Clock::now();
    figures_.seconds = std::chrono::duration<double>(now - start_).count();
    figures_.stalled = lineStalled();
    width_ = printer().width();
    const std::size_t column = onLine() % width_;
    // A full row: the cursor waits on its last mark and would be thrown off by the
    // controls; the next mark starts the next row.
    if (onLine() > 0 && column == 0) return;
    // Right-aligned, clear of the marks by kGap blanks, the last column left empty: the
    // marks only grow towards it, so it stands still between redraws.
    const std::size_t taken = column + kGap + 1;
    const std::string text = width_ > taken ? statusText(figures_, width_ - taken) : "";
    if (text.empty()) {
        if (shown_) erase();
        return;
    }
    statusColumn_ = width_ - 1 - text.size();
    statusShown = 1;
    write(std::string(kSave) + kWrapOff + kEraseBelow + "\033[" + std::to_string(statusColumn_ + 1) + "G" + text +
          kWrapOn + kRestore);
    shown_ = true;
    lastDraw_ = now;
}

// Back from a stop: the cursor is where the shell left it, at the start of a row after
// `fg`, and the window may be of another width. The marks' row is drawn again there
// from its start, as wide as the window is now, and the status beside it.
void FileProgress::resume() {
    resumed = 0;
    width_ = printer().width();
    const std::size_t column = static_cast<std::size_t>(std::min<std::uint64_t>(onLine() % width_, recent_.size()));
    shown_ = false;
    statusShown = 0;
    write("\r" + std::string(kWrapOn) + kEraseBelow + recent_.substr(recent_.size() - column));
    lineStart_ = marks_ - column;
    draw();
}

void FileProgress::redraw() { draw(); }

void FileProgress::lineRestarted() {
    lineStart_ = marks_;
    recent_.clear();
    shown_ = false;
    statusShown = 0;
}

void FileProgress::erase() {
    if (onLine() > 0 && onLine() % width_ == 0) return;  // see draw
    write(kEraseBelow);
    shown_ = false;
    statusShown = 0;
}

void FileProgress::write(const std::string& text) { printer().status(text); }

void progressBlock(bool accepted, std::size_t bytes) {
    if (current != nullptr) current->block(accepted, bytes);
}

void eraseProgressForExit() {
    static const char afterMarks[] = "\033[?7h\033[J";
    if (statusShown != 0) (void)writeAll(STDERR_FILENO, afterMarks, sizeof afterMarks - 1);
    statusShown = 0;
}

}  // namespace tidelink
