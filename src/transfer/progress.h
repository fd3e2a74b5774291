// How far a file has got, shown to a person on standard error while its marks go to
// standard output.
//
// The "#" and "x" marks are the program's output and stay as they are; this module only
// adds. When standard error is a terminal, a one-line summary stays after each file.
// When standard output is that same terminal, and it takes cursor controls (TERM is
// set and not "dumb"), a short status (percent, bytes, rate, time left, blocks sent
// again) also stands at the right end of the marks' own line while the file goes and
// is redrawn as blocks go, at most about ten times a second. When standard error is no
// terminal nothing at all is written.
//
// The status is drawn with the cursor saved and restored, autowrap off and everything
// after the cursor erased, so it never moves the cursor the next mark is printed at,
// never wraps or scrolls, and leaves nothing behind: it is drawn only where the line has
// room for it, shortened or left out where it has less, erased when the marks reach it
// and before anything else is printed there. With standard output elsewhere (a pipe to
// `tee`, say) there is no status: the marks would come later through the pipe and land
// on it.
//
// Ctrl-Z stops the program with the status taken off the screen first, so that none of
// it stays in the scrollback above the shell's lines. After `fg` (or any resume, the
// window resized meanwhile or not) the cursor stands wherever the shell left it: the
// next block draws the marks' row again there, on standard error, from its start at
// the new width, so that the status lands beside them again. Standard output keeps
// its bytes.
//
// Use: a FileProgress for each file, made once its heading line is printed; the
// transfer calls progressBlock after each mark, and finish where the marks end.
#pragma once

#include "console/printer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tidelink {

// What the status and the summary are made of.
struct ProgressFigures {
    std::uint32_t size = 0;  // bytes the file has
    std::uint32_t done = 0;  // bytes in accepted blocks, at most `size`
    unsigned resent = 0;     // rejected blocks, each sent again
    double seconds = 0;      // since the file began
    bool stalled = false;    // a stall notice stands: the rate and time left are stale
};

// The status for `figures` in at most `room` columns: the longest of its forms that
// fits (percent, bytes, rate, time left, blocks sent again, down to the percent
// alone), or "" when not even that fits. Rate and time left appear once bytes came;
// while the line is stalled "stalled" stands in their place.
std::string statusText(const ProgressFigures& figures, std::size_t room);

// The line after a file: its size, the time it took, the rate and the blocks sent
// again, without a line end.
std::string summaryText(const ProgressFigures& figures);

// One file's progress on standard error, from its first mark to its last. Only one
// exists at a time; progressBlock reports to it.
class FileProgress final : public BesideMarks {
public:
    // Starts following a file of `size` bytes whose marks begin at column 0 of a line.
    explicit FileProgress(std::uint32_t size);
    // Erases a status still shown: the transfer was cut short.
    ~FileProgress();
    FileProgress(const FileProgress&) = delete;
    FileProgress& operator=(const FileProgress&) = delete;

    // What standard output prints right after the marks: a line end (a download), or
    // nothing of the file's (an upload, which the prompt follows).
    enum class MarksLine { kEndsNext, kStaysOpen };

    // The marks are complete: erases the status and prints the summary. After it the
    // cursor is where `marksLine` expects it: at the end of the summary for a line end
    // to follow, or at the start of a fresh line.
    void finish(MarksLine marksLine);

    // Takes one block whose mark has just been printed and flushed.
    void block(bool accepted, std::size_t bytes);

    // A notice goes below the marks: the status shows the figures as they are now, and
    // stays there as they were; the marks and a new status go on on the next line.
    void redraw() override;
    void lineRestarted() override;

private:
    void draw();
    void resume();
    void erase();
    void write(const std::string& text);
    std::uint64_t onLine() const { return marks_ - lineStart_; }

    enum class Mode { kOff, kPlain, kLive } mode_ = Mode::kOff;
    bool shared_ = false;  // standard output is on the same terminal, so are the marks
    bool shown_ = false;   // a status is on the screen
    bool finished_ = false;
    ProgressFigures figures_;
    std::uint64_t marks_ = 0;       // printed for this file
    std::uint64_t lineStart_ = 0;   // marks_ when the marks' current line began
    std::string recent_;            // the last marks of the line, to draw its row again
    std::size_t width_ = 80;        // of the terminal at the last redraw
    std::size_t statusColumn_ = 0;  // where the status shown begins
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// Takes one block of the file being followed (no-op when none is): `accepted` for a
// "#", false for an "x"; `bytes` is the block's data length.
void progressBlock(bool accepted, std::size_t bytes);

// Erases a status still on the screen. Only write(2) on a fixed text, so a signal
// handler that ends the program in the middle of a transfer may call it.
void eraseProgressForExit();

}  // namespace tidelink
