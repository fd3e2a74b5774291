// The command line: the options that answer without opening a port, the arguments
// refused before anything is printed or opened, and port names that look like
// options.
#include "device_harness.h"

namespace e2e {
namespace {

const char* const kUsage =
    "Usage: tidelink [-b FILE] [--trace FILE] [PORT [RATE]]\n"
    "       tidelink -h | --help | --version | --list\n";

// The answering options print on stdout and end with status 0 before any port is
// touched, wherever they stand.
TEST(Options, AnswerWithoutOpeningAPort) {
    const struct {
        std::vector<std::string> args;
        const char* starts;  // what stdout begins with ("" : see below)
    } rows[] = {
        {{"-h", "ttyNone"}, kUsage},
        {{"--help", "ttyNone"}, kUsage},
        {{"--version", "ttyNone"}, "tidelink "},
        {{"--list", "ttyNone"}, ""},
        {{"ttyNone", "9600", "--version"}, "tidelink "},
        {{"-b", "no-such-file", "--help"}, "Usage: "},  // the batch file is not opened
        {{"--help", "--no-such-option"}, "Usage: "},    // nothing after it is looked at
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        ScratchDir dir;
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        EXPECT_EQ(p.wait(), 0);
        const std::string out = p.out();
        EXPECT_TRUE(out.starts_with(row.starts)) << describe(out);
        EXPECT_EQ(out.find("Opening"), std::string::npos) << describe(out);
        EXPECT_EQ(p.err(), "");
        if (row.args.front() == "--list") {
            EXPECT_TRUE(out.starts_with("  /dev/") || out == "No serial ports were found on this machine.\n")
                << describe(out);
        }
        if (row.args.front() == "--help") {
            EXPECT_NE(out.find("tidelink /dev/ttyUSB0"), std::string::npos) << "examples lead the text";
            EXPECT_NE(out.find("  -b FILE "), std::string::npos) << "every option is listed";
            EXPECT_NE(out.find("The run stops at the first line that fails"), std::string::npos)
                << "the batch rule is told";
            EXPECT_NE(out.find("unless the line begins with '-'"), std::string::npos) << "and its '-' prefix";
        }
    }
}

// An argument that begins with "-" and is no option is refused wherever it stands,
// before anything is printed or opened: a mistyped option must not open a port of its
// name. The refusal points to --help, as the emulator's does. A batch file that cannot
// be read is refused as early, with status 1. (A port is named in every row that
// could reach the line, so that no fault can make one open the default, COM1.)
TEST(Options, RefusedBeforeAnythingIsPrintedOrOpened) {
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status = 2;
    } rows[] = {
        {{"--verbose"}, "tidelink: unknown option '--verbose' (see --help)\n"},
        {{"-l"}, "tidelink: unknown option '-l' (see --help)\n"},
        {{"--lis"}, "tidelink: unknown option '--lis' (see --help)\n"},
        {{"--lists"}, "tidelink: unknown option '--lists' (see --help)\n"},
        {{"--help=x"}, "tidelink: unknown option '--help=x' (see --help)\n"},
        {{"-hx"}, "tidelink: unknown option '-hx' (see --help)\n"},
        {{"-"}, "tidelink: unknown option '-' (see --help)\n"},
        {{"-x", "9600"}, "tidelink: unknown option '-x' (see --help)\n"},
        {{"ttyNone", "-9600"}, "tidelink: unknown option '-9600' (see --help)\n"},
        {{"ttyNone", "9600", "-v"}, "tidelink: unknown option '-v' (see --help)\n"},
        {{"-v", "--help"}, "tidelink: unknown option '-v' (see --help)\n"},
        {{"ttyNone", "-b"}, "tidelink: option -b needs a FILE (see --help)\n"},
        {{"ttyNone", "--trace"}, "tidelink: option --trace needs a FILE (see --help)\n"},
        {{"ttyNone", "--trace="}, "tidelink: option --trace needs a FILE (see --help)\n"},
        {{"-b", "", "ttyNone"}, "tidelink: option -b needs a FILE (see --help)\n"},
        {{"-b", "none.txt", "ttyNone"},
         "tidelink: cannot read the batch file 'none.txt': No such file or directory\n",
         1},
        {{"-b.", "ttyNone"}, "tidelink: cannot read the batch file '.': Is a directory\n", 1},
        // A rate beyond 32 bits would wrap: to 19200, to 1 bit/s, to 0.
        {{"ttyNone", "4294986496"}, "tidelink: the rate '4294986496' is out of range (see --help)\n"},
        {{"ttyNone", "4294967297"}, "tidelink: the rate '4294967297' is out of range (see --help)\n"},
        {{"ttyNone", "4294967296x"}, "tidelink: the rate '4294967296x' is out of range (see --help)\n"},
        {{"ttyNone", "99999999999999999999999", "--help"},
         "tidelink: the rate '99999999999999999999999' is out of range (see --help)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        ScratchDir dir;
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        EXPECT_EQ(p.wait(), row.status);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), row.err);
        EXPECT_EQ(dir.entries(), std::vector<std::string> {});
    }
}

// A port whose name begins with "-" is reached through a path, or after "--"; and
// -b FILE may come before the port.
TEST(Options, PortNamesThatLookLikeOptions) {
    ScratchDir dir;
    writeFile(dir / "cmds", "ls\n");
    const struct {
        std::vector<std::string> args;
        std::string port;
    } rows[] = {
        {{"./-x"}, "./-x"},
        {{"--", "-x"}, "-x"},
        {{"--", "-x", "-9600"}, "-x"},  // the rate's sign, read as "%u" reads it
        {{"-b", "cmds", "./-x"}, "./-x"},
        {{"-bcmds", "--", "-x"}, "-x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        Program::Options run {.argv = {TIDELINK_BIN}, .cwd = dir.path()};
        run.argv.insert(run.argv.end(), row.args.begin(), row.args.end());
        Program p(run);
        p.closeInput();
        const OpenFailureResult r {p.wait().status, p.out(), p.err()};
        std::string rest;
        const std::string rate = row.args.back() == "-9600" ? std::to_string(static_cast<unsigned>(-9600)) : "19200";
        EXPECT_TRUE(splitBanner(r.out, row.port, rate, &rest));
        EXPECT_EQ(rest, "");
        expectRefusal(r);  // "-x" does not exist in the scratch folder
        EXPECT_NE(r.err.find(row.port + ": No such file or directory\n"), std::string::npos) << describe(r.err);
    }
}

}  // namespace
}  // namespace e2e
