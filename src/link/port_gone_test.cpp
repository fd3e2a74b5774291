#include "link/port_gone.h"

#include "link/line.h"
#include "link/open_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "testkit/capture.h"
#include "testkit/fatal.h"
#include "testkit/files.h"
#include "testkit/pty.h"

namespace fs = std::filesystem;

namespace tidelink {
namespace {

const char* const kGone =
    "\nThe connection to the Omnigo was lost: %s is gone (its USB adapter was unplugged, or the port was "
    "removed).\nPlug it in again and start tidelink anew: an adapter may come back under another name "
    "('tidelink --list' shows the serial ports).\n";

std::string goneText(const std::string& path) {
    std::string text = kGone;
    return text.replace(text.find("%s"), 2, path);
}

// The line through a name of its own (as /dev/serial/by-id names an adapter), so that
// the test can take the name away as an unplug takes the node. Taken for a real port
// or not: a pseudo-terminal's node goes with its master, a cable's with its adapter.
struct NamedLine {
    testkit::ScratchDir dir;
    testkit::PseudoTerminal line;
    fs::path name = dir / "ttyUSB0";
    int fd = -1;

    explicit NamedLine(bool real) {
        fs::create_symlink(line.slavePath(), name);
        (void)testkit::writtenBy(STDERR_FILENO, [&] { fd = openOmnigo(name.string(), 19200, {.asRealPort = real}); });
    }
    ~NamedLine() {
        if (fd >= 0) closeOmnigo(fd);
    }
};

// An unplugged adapter: its name is gone and the line hangs up. Reads and writes both
// say so, naming the port; a pseudo-terminal whose far end closed keeps the hang-up's
// words, though its node is gone as well, and a write that meets it (EIO) says them too.
TEST(LostLine, AnUnpluggedPortIsToldAsGone) {
    const struct {
        const char* what;
        bool real;
        bool write;
        const char* expected;  // %s: the port's name; null for the unplug's text
    } cases[] = {
        {"a real port, read", true, false, nullptr},
        {"a real port, write", true, true, nullptr},
        {"a pseudo-terminal, read", false, false,
         "\nThe connection to the Omnigo was lost (read: the other end closed the line).\n"},
        {"a pseudo-terminal, write", false, true,
         "\nThe connection to the Omnigo was lost (write: the other end closed the line).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamedLine named(c.real);
        ASSERT_GE(named.fd, 0);
        fs::remove(named.name);
        named.line.hangUp();
        const std::string expected = c.expected != nullptr ? c.expected : goneText(named.name.string());
        if (c.write)
            EXPECT_FATAL(writeLine(named.fd,
                                   "\x1b"
                                   "EX",
                                   3),
                         expected);
        else
            EXPECT_FATAL(readLineByte(named.fd), expected);
    }
}

// Whether the port is gone, asked of a line whose master is still open: its name kept,
// taken away, or leading to another device; and a driver that says it has no device.
TEST(GonePort, OnlyWhenTheNameNoLongerLeadsToThePortOrTheDriverHasNone) {
    const struct {
        const char* what;
        const char* nameThen;  // "" kept, "-" removed, else a path the name now leads to
        int err;
        bool gone;
    } cases[] = {
        {"name kept, end of file", "", 0, false}, {"name kept, EIO", "", EIO, false},
        {"name kept, ENODEV", "", ENODEV, true},  {"name removed, end of file", "-", 0, true},
        {"name removed, EIO", "-", EIO, true},    {"name leads to another device", "/dev/null", EIO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamedLine named(true);
        ASSERT_GE(named.fd, 0);
        if (std::string(c.nameThen) != "") {
            fs::remove(named.name);
            if (std::string(c.nameThen) != "-") fs::create_symlink(c.nameThen, named.name);
        }
        EXPECT_EQ(gonePort(c.err), c.gone ? named.name.string() : "");
    }
    // Nothing noted once the line is closed: a socketpair's end is a far end's close.
    EXPECT_EQ(gonePort(0), "");
}

}  // namespace
}  // namespace tidelink
