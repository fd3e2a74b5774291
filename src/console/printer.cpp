#include "console/printer.h"

#include "console/shown.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidelink {

namespace {

// One terminal (opened twice, it is two files of one device), or one pipe or file.
bool samePlace(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool controlsWork() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

Printer::Printer(std::FILE* out, std::FILE* err, int in) : out_(out), err_(err) {
    const int outFd = ::fileno(this->out());
    const int errFd = ::fileno(this->err());
    facts_.inOutTerminals = ::isatty(in) != 0 && ::isatty(outFd) != 0;
    facts_.errTerminal = ::isatty(errFd) != 0;
    // The fuzz build's streams in memory have no descriptor, and share nothing.
    facts_.sharedLine = samePlace(outFd, errFd);
    facts_.takesControls = facts_.errTerminal && facts_.sharedLine && controlsWork();
}

std::size_t Printer::width() const {
    winsize size {};
    if (::ioctl(::fileno(err()), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void Printer::show(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out());
    std::fflush(out());
    if (text.find('\n') != std::string_view::npos) lineOpen_ = !text.ends_with('\n');
}

void Printer::mark(char c) {
    std::fputc(c, out());
    std::fflush(out());
    lineOpen_ = true;
}

void Printer::endLine() {
    if (lineOpen_) show("\n");
}

void Printer::warn(std::string_view text) {
    if (watcher_ != nullptr) watcher_->warned(text);
    std::fflush(out());  // what came before, so the warning lands after it
    const bool belowMarks = lineOpen_ && facts_.sharedLine;
    if (belowMarks && beside_ != nullptr) beside_->redraw();
    if (belowMarks && !text.starts_with('\n')) write("\n");
    write(shownText(text, "\n"));  // a name in it sends the terminal no control
    follow(text);
    if (belowMarks && beside_ != nullptr) beside_->lineRestarted();
}

void Printer::status(std::string_view text) {
    std::fflush(out());  // the marks first, so the status lands after them
    write(text);
    follow(text);
}

// On the shared terminal what goes to standard error stands on the marks' line: a
// status beside them, or a line end that leaves it.
void Printer::follow(std::string_view text) {
    if (!facts_.sharedLine || text.empty()) return;
    lineOpen_ = !text.ends_with('\n');
}

void Printer::write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), err());
    std::fflush(err());
}

std::string formatted(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

Printer& printer() {
    // Its first use may stand among the arguments of a message that reads errno, which
    // learning the facts must leave as it was.
    const int saved = errno;
    static Printer console(nullptr, nullptr, STDIN_FILENO);
    errno = saved;
    return console;
}

}  // namespace tidelink
