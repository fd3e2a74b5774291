// The one voice on the console: every notice, warning and status line meant for a
// person goes through the Printer, and so do a transfer's marks and the headings before
// them on standard output, so that one object knows where the cursor stands.
//
// It learns the terminal's facts once, when it is made: whether standard error is a
// terminal, whether standard output goes to the same place (one terminal, or one pipe
// or file as with `2>&1`: then the marks stand on standard error's line), and whether
// that terminal takes cursor controls. Standard output is flushed before anything
// goes to standard error, so the two streams reach a shared screen in the order they
// were written. A text that comes while marks are open on standard error's line
// begins a line of its own; on any other stream, or with the cursor at the start of a
// line, it is written as it stands.
//
// Use: printer() is the program's, on whatever stdout and stderr are at each write (the
// fuzz build points them at memory); a Printer of its own over other streams is for a
// test.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tidelink {

// What the printer learnt about its streams.
struct TerminalFacts {
    bool errTerminal = false;     // standard error is a terminal
    bool sharedLine = false;      // standard output goes to the same place: the marks share its line
    bool takesControls = false;   // both are that terminal, which takes cursor controls (TERM set, not "dumb")
    bool inOutTerminals = false;  // standard input and output are terminals: a person types there
};

// What stands beside the marks on their line (a transfer's status): a notice written
// below the marks has it drawn afresh first, so that the screen keeps the state the
// notice speaks of, and then tells it that the marks go on on a fresh line.
class BesideMarks {
public:
    virtual void redraw() = 0;
    virtual void lineRestarted() = 0;

protected:
    ~BesideMarks() = default;
};

// What a watcher of the printer is told (the trace is one): each warning or notice as
// it goes to standard error. One watches at a time.
class PrinterWatcher {
public:
    virtual void warned(std::string_view text) = 0;

protected:
    ~PrinterWatcher() = default;
};

class Printer {
public:
    // Learns the facts of the streams `out` and `err` (nullptr: stdout and stderr as
    // they are at each write) and of the descriptor `in`, where a person may type.
    Printer(std::FILE* out, std::FILE* err, int in);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    const TerminalFacts& facts() const { return facts_; }

    // Columns of the terminal on standard error, asked each time, so a resized window
    // counts at once; 80 when it tells none.
    std::size_t width() const;

    // Program output that must show now (a heading before a wait, a list), flushed.
    void show(std::string_view text);
    // One transfer mark, flushed at once; the marks' line stays open until a line end.
    void mark(char c);
    // Ends the marks' line on standard output while it is open, so that what comes
    // next begins a line of its own; nothing when the cursor is at a line's start.
    void endLine();

    // A warning or notice on standard error, whatever that is: the user needs it
    // anyway. `text` ends with its line end. A fresh line is begun first when marks, or
    // a status beside them, stand on standard error's line, unless `text` begins with
    // a line end of its own.
    void warn(std::string_view text);
    // Cursor controls and a status for the screen, written as they are; a line end in
    // them moves the cursor, which the printer follows.
    void status(std::string_view text);

    // Makes `beside` what stands beside the marks from now on; nullptr for nothing.
    void besideMarks(BesideMarks* beside) { beside_ = beside; }

    // Makes `watcher` the one told of each warning from now on; nullptr for none.
    void watch(PrinterWatcher* watcher) { watcher_ = watcher; }
    PrinterWatcher* watcher() const { return watcher_; }

    // What a notice written later by a signal handler begins with: a line end when
    // standard error is a terminal, where the interrupt key's echo or the marks stand
    // at the cursor, or shares the marks' place; nothing elsewhere.
    const char* interruptLead() const { return facts_.errTerminal || facts_.sharedLine ? "\n" : ""; }

private:
    std::FILE* out() const { return out_ != nullptr ? out_ : stdout; }
    std::FILE* err() const { return err_ != nullptr ? err_ : stderr; }
    void write(std::string_view text);
    void follow(std::string_view text);

    std::FILE* out_;
    std::FILE* err_;
    TerminalFacts facts_;
    bool lineOpen_ = false;  // marks or a status stand on the cursor's line, no line end after them
    BesideMarks* beside_ = nullptr;
    PrinterWatcher* watcher_ = nullptr;
};

// printf's formatting into a string of any length, for the texts given to a Printer.
std::string formatted(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The program's printer over stdout, stderr and stdin, made at its first use.
Printer& printer();

}  // namespace tidelink
