#include "link/open_posix.h"

#include "link/fatal.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "testkit/capture.h"
#include "testkit/files.h"
#include "testkit/line_speed.h"
#include "testkit/program.h"
#include "testkit/pty.h"
#include "testkit/session.h"
#include "testkit/wire.h"

namespace fs = std::filesystem;

namespace tidelink {
namespace {

using testkit::PseudoTerminal;
using testkit::ScratchDir;

TEST(PortPath, MapsComNToTheSerialPortsAndKeepsEveryOtherName) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"com2", "/dev/ttyS1"},
        {"cOm3", "/dev/ttyS2"},
        {"COM10", "/dev/ttyS9"},
        {"COM0", "COM0"},
        {"COMx", "COMx"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"COM01", "COM01"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(portPath(c.name), c.path) << c.name;
}

// One attempt to open, with what it said on stderr.
struct Attempt {
    int fd = -1;
    std::string refusal;  // the Fatal's message, when it refused
    std::string err;
};

Attempt attempt(const std::string& name, const OpenOptions& options, unsigned rate = 19200) {
    Attempt a;
    a.err = testkit::writtenBy(STDERR_FILENO, [&] {
        try {
            a.fd = openOmnigo(name, rate, options);
        } catch (const Fatal& fatal) {
            a.refusal = fatal.what();
        }
    });
    return a;
}

dev_t deviceOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_rdev;
}

void writeDeviceNumber(const fs::path& ttyDir, dev_t device) {
    fs::create_directories(ttyDir);
    testkit::writeFile(ttyDir / "dev", std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) + "\n");
}

// A stand-in for /sys whose console goes to the virtual terminals and to "ttyS0", a
// terminal with the device number given.
void makeConsole(const fs::path& root, dev_t ttyS0) {
    const fs::path tty = root / "sys/class/tty";
    writeDeviceNumber(tty / "tty0", ::makedev(4, 0));
    writeDeviceNumber(tty / "ttyS0", ttyS0);
    fs::create_directories(tty / "console");
    testkit::writeFile(tty / "console/active", "tty0 ttyS0\n");
}

void expectSameSettings(const termios& after, const termios& before) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag) << std::oct << "c_cflag 0" << after.c_cflag << ", was 0" << before.c_cflag;
    for (std::size_t i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
}

// The system console is recognised by its device number, whatever name reaches it: the
// port taken when none is named is refused when it is the console; one named on
// purpose is opened, with a warning.
TEST(OpenOmnigo, SystemConsoleByItsDeviceNumber) {
    const struct {
        const char* what;
        bool named;
        bool consoleIsThePort;
        bool opened;
        std::string err;  // %s: the port's path
    } cases[] = {
        {"the default port", false, true, false, ""},
        {"a port named on purpose", true, true, true,
         "Warning: %s is the system console: the kernel's messages, and a login if there is one, share it with "
         "the Omnigo.\n"},
        {"another device under the console's name", false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDir root;
        PseudoTerminal line;
        line.poison();
        const termios before = line.attributes();
        // The pty reached through a link named like the console's own device.
        const std::string port = (root / "ttyS0").string();
        fs::create_symlink(line.slavePath(), port);
        makeConsole(root.path(), c.consoleIsThePort ? deviceOf(line.slavePath()) : ::makedev(4, 64));

        const Attempt a = attempt(port, {.named = c.named, .systemRoot = root.path().string()});
        std::string err = c.err;
        if (const auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, port);
        EXPECT_EQ(a.err, err);
        if (c.opened) {
            EXPECT_GE(a.fd, 0) << a.refusal;
            if (a.fd >= 0) closeOmnigo(a.fd);
        } else {
            EXPECT_EQ(a.refusal, "Couldn't open port!\n" + port + " (" + port +
                                     ", the port used when none is named) is the system console.\n"
                                     "Name the Omnigo's port: 'tidelink --list' shows the serial ports.\n");
            EXPECT_EQ(line.drain(), "");
            expectSameSettings(line.attributes(), before);
        }
    }
}

// What a refusal tells the user to do: who holds a busy port (decided by the device
// the holder has open, not by the name it used), how to find out when that is hidden,
// and brltty for a port that is not there.
TEST(OpenOmnigo, RefusalSaysWhatToDo) {
    const std::string busy = "\nClose it and try again (ModemManager and brltty are known to grab USB adapters).\n";
    const std::string brltty =
        "A USB adapter whose port vanishes right after it is plugged in has most often been taken by brltty:\n"
        "the kernel log ('sudo dmesg') then shows \"usbfs: interface 0 claimed by ch341 while 'brltty' sets "
        "config\".\n"
        "The usual remedy: 'sudo apt remove brltty' (or mask its udev rules), then plug the adapter in again.\n";
    const std::string self = std::to_string(::getpid()) + " (" + [] {
        std::string comm = testkit::readFile("/proc/self/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return comm;
    }() + ")";

    struct Case {
        const char* what;
        const char* missing;  // the name of a path that does not exist, in place of the pty; nullptr: the pty
        bool realProc;        // the holders from this system's /proc
        std::vector<std::pair<std::string, std::string>> holders;  // pid, command: a fixture /proc
        std::string expected;          // after "Couldn't open port!\n" and the path; %s: the path
        bool brlttyInstalled = false;  // in the fixture root
    };
    const Case cases[] = {
        {"held, by this test",
         nullptr,
         true,
         {},
         ": in use by another program\nThe process holding it: " + self + "." + busy},
        {"held by two, in order of process id",
         nullptr,
         false,
         {{"4242", "minicom"}, {"99", "picocom"}},
         ": in use by another program\nThe processes holding it: 99 (picocom), 4242 (minicom)." + busy},
        {"held, holder hidden",
         nullptr,
         false,
         {},
         ": in use by another program\n'fuser -v %s' shows which program holds it." + busy},
        {"a USB adapter's port, missing",
         "ttyUSB7",
         false,
         {},
         ": No such file or directory\nNo serial ports were found on this machine: is the adapter plugged in?\n" +
             brltty},
        {"a mistyped name, no brltty on the machine",
         "typo",
         false,
         {},
         ": No such file or directory\nNo serial ports were found on this machine: is the adapter plugged in?\n"},
        {"a mistyped name, brltty installed",
         "typo",
         false,
         {},
         ": No such file or directory\nNo serial ports were found on this machine: is the adapter plugged in?\n" +
             brltty,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchDir root;
        PseudoTerminal line;
        for (const auto& [pid, command] : c.holders) {
            fs::create_directories(root / "proc" / pid / "fd");
            testkit::writeFile(root / "proc" / pid / "comm", command + "\n");
            fs::create_symlink(line.slavePath(), root / "proc" / pid / "fd" / "5");
            fs::create_symlink("/dev/null", root / "proc" / pid / "fd" / "0");
        }
        if (c.brlttyInstalled) {
            fs::create_directories(root / "usr/bin");
            testkit::writeFile(root / "usr/bin/brltty", "");
        }
        std::string port = line.slavePath();
        if (c.missing != nullptr) port = (root / c.missing).string();
        if (c.missing == nullptr) {
            ASSERT_EQ(::flock(line.heldSlave(), LOCK_EX | LOCK_NB), 0);
        }

        const Attempt a = attempt(port, {.systemRoot = c.realProc ? "" : root.path().string()});
        if (a.fd >= 0) closeOmnigo(a.fd);
        std::string expected = c.expected;
        if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, port);
        EXPECT_EQ(a.refusal, "Couldn't open port!\n" + port + expected);
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(line.drain(), "");
    }
}

// A user refused by the port's permissions is told what keeps it closed: the group to
// join, or for one in the group already, the port's mode or a login from before.
TEST(PermissionAdvice, SaysWhatIsWrongForThisUser) {
    const struct {
        const char* what;
        mode_t mode;
        bool member;
        const char* expected;
    } cases[] = {
        {"not in the group", S_IFCHR | 0660, false,
         "The port belongs to group 'dialout': join it with 'sudo usermod -aG dialout $USER', then log out and in "
         "again."},
        {"in the group, mode 600", S_IFCHR | 0600, true,
         "You are in the port's group 'dialout' already, but its mode (crw-------) does not let the group read and "
         "write it: 'sudo chmod g+rw /dev/ttyUSB0' helps until it is plugged in again; a udev rule with "
         "MODE=\"0660\" makes it last."},
        {"in the group, which may use it", S_IFCHR | 0660, true,
         "You are in the port's group 'dialout', which may read and write it, so something else refuses: an access "
         "list or a security module ('getfacl /dev/ttyUSB0' and the kernel log tell more)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissionAdvice("/dev/ttyUSB0", c.mode, "dialout", c.member), c.expected) << c.what;
}

// Another program may leave a port cooked, at a rate of its own, even with the input
// rate apart from the output rate. The line then runs at the rate asked for in both
// directions. At the normal end a real port gets back all it had, rates included, and
// is held exclusive until then; a pseudo-terminal is left open to others and keeps the
// program's settings (put back, its ECHO would return the far end's bytes).
struct SpeedsRow {
    const char* name;
    unsigned input;  // as left by another program
    unsigned output;
    unsigned rate;  // asked for
};

class LeftSettings : public ::testing::TestWithParam<SpeedsRow> {};

TEST_P(LeftSettings, BothSpeedsAtTheRateAndARealPortGetsAllBackAtTheEnd) {
    const SpeedsRow& row = GetParam();
    for (const bool real : {true, false}) {
        SCOPED_TRACE(real ? "taken for a real port" : "a pseudo-terminal");
        const ScratchDir root;
        PseudoTerminal line;
        line.poison();
        ASSERT_TRUE(testkit::setTerminalSpeeds(line.master(), row.input, row.output));
        ASSERT_EQ(line.inputSpeed(), row.input);
        ASSERT_EQ(line.outputSpeed(), row.output);
        const termios before = line.attributes();

        const Attempt a = attempt(line.slavePath(), {.systemRoot = root.path().string(), .asRealPort = real}, row.rate);
        ASSERT_GE(a.fd, 0) << a.refusal;
        EXPECT_EQ(line.inputSpeed(), row.rate);
        EXPECT_EQ(line.outputSpeed(), row.rate);
        EXPECT_TRUE(line.attributes().c_cflag & HUPCL) << "the modem lines must drop when the line closes";
        int exclusive = -1;
        EXPECT_EQ(::ioctl(line.heldSlave(), TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, real ? 1 : 0) << "only a real port is kept from other programs";
        const termios during = line.attributes();
        closeOmnigo(a.fd);

        if (real) {
            expectSameSettings(line.attributes(), before);
            EXPECT_EQ(line.inputSpeed(), row.input);
            EXPECT_EQ(line.outputSpeed(), row.output);
        } else {
            expectSameSettings(line.attributes(), during);
            EXPECT_EQ(line.attributes().c_lflag & ECHO, 0u);
        }
        EXPECT_EQ(a.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, LeftSettings,
                         ::testing::Values(SpeedsRow {"codes_9600_in_38400_out_to_19200", 9600, 38400, 19200},
                                           SpeedsRow {"codes_9600_in_38400_out_to_a_number", 9600, 38400, 250000},
                                           SpeedsRow {"numbers_apart_to_a_code", 123456, 250000, 115200},
                                           SpeedsRow {"same_number_to_another", 250000, 250000, 9601}),
                         testkit::RowName());

// The user's own terminal is never taken for the line: it would be set raw, and
// Ctrl-C and the console lost with it. Nor is another session's, a shell's window
// that would be left raw. Refused before anything touches it.
struct OwnTerminalRow {
    const char* name;
    bool controlling;           // the pty is the controlling terminal, and the port is /dev/tty
    int stream;                 // the pty is this standard stream (0, 1, 2) and the port; -1: stdin for the terminal
    std::string reason;         // "{other}": the other session's process
    bool otherSession = false;  // the pty is the terminal of another session, a program waiting on it
};

class OwnTerminal : public ::testing::TestWithParam<OwnTerminalRow> {};

TEST_P(OwnTerminal, IsRefusedBeforeAnythingGoesToIt) {
    const OwnTerminalRow& row = GetParam();
    const ScratchDir dir;
    PseudoTerminal line;
    termios cooked = line.attributes();  // as a terminal is used; output left untranslated
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(line.master(), TCSANOW, &cooked), 0);
    const termios before = line.attributes();
    const std::string port = row.controlling ? "/dev/tty" : line.slavePath();
    std::optional<testkit::Program> other;
    std::string reason = row.reason;
    if (row.otherSession) {
        other.emplace(testkit::Process::Options {.argv = {"sleep", "60"}, .terminal = line.slavePath()});
        reason.replace(reason.find("{other}"), 7, std::to_string(other->pid()) + " (sleep)");
        for (const auto until = testkit::Clock::now() + testkit::kDeadline;
             ::tcgetsid(line.master()) != other->pid();) {
            ASSERT_LT(testkit::Clock::now(), until) << "the other session never took the terminal";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    testkit::Process::Options run;
    run.argv = {TIDELINK_BIN, port};
    run.cwd = dir.path();
    if (row.controlling) run.terminal = line.slavePath();  // its console and controlling terminal
    if (row.stream == 0) run.stdinPath = line.slavePath();
    if (row.stream == 1) run.stdoutPath = line.slavePath();
    if (row.stream == 2) run.stderrPath = line.slavePath();
    testkit::Program p(run);
    if (run.stdinPath.empty()) p.closeInput();
    EXPECT_EQ(p.wait(), 1);

    const std::string refusal = "Couldn't open port!\n" + port + ": " + reason +
                                ".\nName the Omnigo's port: 'tidelink --list' shows the serial ports.\n";
    const std::string onLine = line.drain();
    if (row.stream == 2) {
        EXPECT_EQ(onLine, refusal);
    } else {
        EXPECT_EQ(p.err(), refusal);
        std::string rest;
        EXPECT_TRUE(testkit::splitBanner(row.stream == 1 || row.controlling ? onLine : p.out(), port, "19200", &rest));
        EXPECT_EQ(rest, "");
    }
    expectSameSettings(line.attributes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OwnTerminal,
    ::testing::Values(OwnTerminalRow {"controlling_terminal", true, -1, "this is the terminal tidelink runs in"},
                      OwnTerminalRow {"standard_input", false, 0, "this is the terminal of tidelink's standard input"},
                      OwnTerminalRow {"standard_output", false, 1,
                                      "this is the terminal of tidelink's standard output"},
                      OwnTerminalRow {"standard_error", false, 2, "this is the terminal of tidelink's standard error"},
                      OwnTerminalRow {"another_sessions_terminal", false, -1,
                                      "this is the terminal of another session, of {other}", true}),
    testkit::RowName());

// Another session's terminal names three of the processes that have it as theirs, and
// how many more there are, so that a busy shell does not make the refusal a page long.
TEST(OpenOmnigo, AnotherSessionsTerminalNamesThreeOfItsProcesses) {
    const struct {
        int processes;
        std::string named;
    } rows[] = {
        {3, "101 (sh), 102 (sh), 103 (sh)"},
        {4, "101 (sh), 102 (sh), 103 (sh) and 1 more"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.processes);
        const ScratchDir root;
        PseudoTerminal line;
        // The kernel's packing of the device number into /proc/PID/stat's tty_nr.
        const dev_t device = deviceOf(line.slavePath());
        const unsigned long ttyNr = (major(device) << 8) | (minor(device) & 0xffu) | ((minor(device) & ~0xffu) << 12);
        for (int pid = 101; pid < 101 + row.processes; ++pid) {
            fs::create_directories(root / "proc" / std::to_string(pid));
            testkit::writeFile(root / "proc" / std::to_string(pid) / "stat",
                               std::to_string(pid) + " (sh) S 1 " + std::to_string(pid) + " " + std::to_string(pid) +
                                   " " + std::to_string(ttyNr) + " 0 4194560 0 0\n");
        }
        const Attempt a = attempt(line.slavePath(), {.systemRoot = root.path().string()});
        if (a.fd >= 0) closeOmnigo(a.fd);
        EXPECT_EQ(a.refusal, "Couldn't open port!\n" + line.slavePath() +
                                 ": this is the terminal of another session, of " + row.named +
                                 ".\nName the Omnigo's port: 'tidelink --list' shows the serial ports.\n");
        EXPECT_EQ(line.drain(), "");
    }
}

// Bytes that came before the program opened the line (a reply the handheld sent
// earlier, noise at another rate) are dropped, and so are those that come after the
// open but before the answer to EBON (the rest of what the handheld was sending, a
// bridge's buffer): the first reply read may end early, but the line is quiet before
// the start-up CD, and every prompt after it is the reply to its own command.
struct WaitingRow {
    const char* name;
    std::string bytes;      // there before the open
    std::string late = "";  // arriving after EBON, ahead of its answer
};

class WaitingBytes : public ::testing::TestWithParam<WaitingRow> {};

TEST_P(WaitingBytes, AreDiscardedBeforeTheFirstCommand) {
    testkit::Tidelink::Options options;
    options.waiting = GetParam().bytes;
    testkit::Tidelink t(options);
    ASSERT_TRUE(t.line.expect(testkit::kEbon));
    ASSERT_TRUE(t.line.send(GetParam().late + "EBON ok;"));
    ASSERT_TRUE(t.exchange(testkit::kStartDir, testkit::kPrompt));
    t.type("ls\n");
    ASSERT_TRUE(t.exchange(testkit::kList, "NOTES.TXT"));
    t.endInput();
    ASSERT_TRUE(t.shutDown());
    EXPECT_EQ(t.console(), testkit::kShownPrompt + "NOTES.TXT " + testkit::kBye);
    EXPECT_EQ(t.program().err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, WaitingBytes,
    ::testing::Values(WaitingRow {"an_old_reply", "old;"}, WaitingRow {"two_old_replies", "B:\\>;done;"},
                      WaitingRow {"noise_with_a_semicolon", std::string("\x80\xfe\0;\x1b\xff", 6)},
                      WaitingRow {"utf8_and_latin1", "caf\xc3\xa9;caf\xe9;"}, WaitingRow {"a_late_reply", "", "old;"},
                      WaitingRow {"late_noise_with_semicolons", "", std::string("\x80;\xfe\0;\x1b", 6)},
                      WaitingRow {"a_bridges_buffer_before_and_after", "B:\\>;", "done;caf\xe9;x"}),
    testkit::RowName());

}  // namespace
}  // namespace tidelink
