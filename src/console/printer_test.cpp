#include "console/printer.h"

#include "testkit/files.h"
#include "testkit/pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tidelink {
namespace {

using testkit::PseudoTerminal;

// A place a stream can go: a terminal (a pty's slave, raw so that bytes arrive as
// written) or a pipe, and what reached it.
class Place {
public:
    static Place terminal() {
        Place p;
        p.pty_ = std::make_unique<PseudoTerminal>();
        termios raw = p.pty_->attributes();
        ::cfmakeraw(&raw);
        ::tcsetattr(p.pty_->heldSlave(), TCSANOW, &raw);
        p.writeEnd_ = p.pty_->heldSlave();
        return p;
    }
    static Place pipe() {
        Place p;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return p;
        p.readEnd_ = ends[0];
        p.writeEnd_ = ends[1];
        ::fcntl(p.readEnd_, F_SETFL, O_NONBLOCK);  // what was written is there already
        return p;
    }
    Place(Place&& other) noexcept
        : pty_(std::move(other.pty_)),
          readEnd_(std::exchange(other.readEnd_, -1)),
          writeEnd_(std::exchange(other.writeEnd_, -1)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
        if (readEnd_ >= 0) {
            ::close(readEnd_);
            ::close(writeEnd_);
        }
    }

    // A stream of its own onto the place, as stdout and stderr are two streams.
    std::FILE* open() { return ::fdopen(::dup(writeEnd_), "w"); }

    // Exactly `n` bytes that reached the place.
    std::string received(std::size_t n) {
        if (pty_) return pty_->read(n);
        std::string got(n, '\0');
        const ssize_t r = ::read(readEnd_, got.data(), n);
        got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return got;
    }

private:
    Place() = default;
    std::unique_ptr<PseudoTerminal> pty_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

// TERM as a row wants it, put back afterwards.
class TermSet {
public:
    explicit TermSet(const char* value) {
        if (const char* was = std::getenv("TERM")) before_ = was;
        if (value != nullptr)
            ::setenv("TERM", value, 1);
        else
            ::unsetenv("TERM");
    }
    ~TermSet() {
        if (before_)
            ::setenv("TERM", before_->c_str(), 1);
        else
            ::unsetenv("TERM");
    }

private:
    std::optional<std::string> before_;
};

// Where stdout and stderr go decides the facts, and a notice after a mark begins a
// line of its own only where the mark stands on stderr's line.
TEST(Printer, FactsAndTheFreshLineFollowWhereTheStreamsGo) {
    enum Where { kOneTerminal, kTwoTerminals, kOutPipeErrTerminal, kOutTerminalErrPipe, kTwoPipes, kOnePipe };
    const struct {
        const char* name;
        Where where;
        const char* term;
        TerminalFacts facts;  // inOutTerminals aside
    } rows[] = {
        {"one_terminal", kOneTerminal, "xterm", {true, true, true}},
        {"one_dumb_terminal", kOneTerminal, "dumb", {true, true, false}},
        {"one_terminal_without_term", kOneTerminal, nullptr, {true, true, false}},
        {"two_terminals", kTwoTerminals, "xterm", {true, false, false}},
        {"stdout_to_a_pipe", kOutPipeErrTerminal, "xterm", {true, false, false}},
        {"stderr_to_a_pipe", kOutTerminalErrPipe, "xterm", {false, false, false}},
        {"two_pipes", kTwoPipes, "xterm", {false, false, false}},
        {"one_pipe_as_with_2_to_1", kOnePipe, "xterm", {false, true, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TermSet term(row.term);
        std::vector<Place> places;
        const bool outTerminal =
            row.where == kOneTerminal || row.where == kTwoTerminals || row.where == kOutTerminalErrPipe;
        const bool errTerminal =
            row.where == kOneTerminal || row.where == kTwoTerminals || row.where == kOutPipeErrTerminal;
        places.push_back(outTerminal ? Place::terminal() : Place::pipe());
        const bool shared = row.where == kOneTerminal || row.where == kOnePipe;
        if (!shared) places.push_back(errTerminal ? Place::terminal() : Place::pipe());
        Place& errPlace = places.back();
        std::FILE* out = places.front().open();
        std::FILE* err = errPlace.open();
        {
            Printer printer(out, err, -1);
            EXPECT_EQ(printer.facts().errTerminal, row.facts.errTerminal);
            EXPECT_EQ(printer.facts().sharedLine, row.facts.sharedLine);
            EXPECT_EQ(printer.facts().takesControls, row.facts.takesControls);
            EXPECT_FALSE(printer.facts().inOutTerminals);
            printer.mark('#');
            printer.warn("late\n");
        }
        const std::string expected = shared ? "#\nlate\n" : "late\n";
        EXPECT_EQ(errPlace.received(expected.size()), expected);
        std::fclose(out);
        std::fclose(err);
    }
}

// One device reached through two nodes of it (a node made in a chroot or a container
// beside the system's own) is one place: the device number says so, not the node.
TEST(Printer, OneDeviceThroughTwoNodesIsOnePlace) {
    const testkit::ScratchDir nodes;
    const std::string node = (nodes / "null").string();
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    if (::mknod(node.c_str(), S_IFCHR | 0600, null.st_rdev) != 0) GTEST_SKIP() << "no device node can be made here";
    std::FILE* out = std::fopen("/dev/null", "w");
    std::FILE* err = std::fopen(node.c_str(), "w");
    if (err == nullptr) GTEST_SKIP() << "the folder does not open device nodes";
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(Printer(out, err, -1).facts().sharedLine);
    std::fclose(out);
    std::fclose(err);
}

// On a shared line the printer follows the cursor through what it writes on either
// stream: marks and a status open the line, a line end at the end of a text closes it.
TEST(Printer, NoticeBeginsALineOnlyWhereTheCursorIsNotAtOne) {
    struct Step {
        char what;  // m: mark, o: output, s: status, w: warning
        std::string text;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string shown;
    } rows[] = {
        {"heading_only", {{'o', "Getting\n"}, {'w', "w\n"}}, "Getting\nw\n"},
        {"after_marks", {{'o', "Getting\n"}, {'m', "#"}, {'m', "x"}, {'w', "w\n"}}, "Getting\n#x\nw\n"},
        {"marks_ended_on_the_output", {{'m', "#"}, {'o', "\n"}, {'w', "w\n"}}, "#\nw\n"},
        {"status_beside_no_marks",
         {{'o', "Getting\n"}, {'s', "\0337 50%\0338"}, {'w', "w\n"}},
         "Getting\n\0337 50%\0338\nw\n"},
        {"summary_that_ends_its_line", {{'m', "#"}, {'s', "\nsummary\n"}, {'w', "w\n"}}, "#\nsummary\nw\n"},
        {"summary_the_output_ends", {{'m', "#"}, {'s', "\nsummary"}, {'w', "w\n"}}, "#\nsummary\nw\n"},
        {"text_with_its_own_line_end", {{'m', "#"}, {'w', "\nfatal\n"}}, "#\nfatal\n"},
        {"two_warnings", {{'m', "#"}, {'w', "one\n"}, {'w', "two\n"}}, "#\none\ntwo\n"},
        // A notice names a file exactly and sends the terminal no control: under C
        // (the unit tests') every byte but printable ASCII and the line end is \xnn.
        {"bytes_beyond_ascii",
         {{'m', "#"}, {'w', "caf\xc3\xa9 caf\xe9 \x1b\x01\n"}},
         "#\ncaf\\xc3\\xa9 caf\\xe9 \\x1b\\x01\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Place place = Place::pipe();
        std::FILE* out = place.open();
        std::FILE* err = place.open();
        {
            Printer printer(out, err, -1);
            ASSERT_TRUE(printer.facts().sharedLine);
            for (const Step& step : row.steps) {
                if (step.what == 'm') printer.mark(step.text[0]);
                if (step.what == 'o') printer.show(step.text);
                if (step.what == 's') printer.status(step.text);
                if (step.what == 'w') printer.warn(step.text);
            }
        }
        EXPECT_EQ(place.received(row.shown.size() + 1), row.shown);
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(Printer, FormattedHasNoLengthLimit) {
    const std::string name(5000, 'n');
    EXPECT_EQ(formatted("'%s' (%u bytes)", name.c_str(), 7u), "'" + name + "' (7 bytes)");
}

}  // namespace
}  // namespace tidelink
