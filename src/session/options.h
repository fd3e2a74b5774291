// The command line of tidelink: one table of options, from which the parser, the
// usage text and the usage errors are all made, and the answers of the options that
// answer at once (help, version, list) instead of opening a port.
//
// The parser is written by hand on purpose: an option is taken only as its table row
// spells it, never by a prefix ("--tr") or clustered with another ("-hb"), and every
// other argument that begins with "-" is refused, so a mistyped option never opens a
// port of that name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink {

enum class Option { kHelp, kVersion, kList, kBatch, kTrace };

// One option. An option with a value takes it as the next argument, or joined to it
// ("-bFILE", "--name=VALUE").
struct OptionRow {
    std::string_view shortName;  // "-h", or empty
    std::string_view longName;   // "--help", or empty
    std::string_view value;      // the value's name; empty when it takes none
    std::string_view help;
    Option option;
};

// Every option, in the order the usage lists them.
std::span<const OptionRow> optionTable();

struct CommandLine {
    std::string port = "COM1";
    bool portNamed = false;  // false: the default above
    unsigned rate = 19200;
    std::optional<Option> action;  // help, version or list: answered, and nothing opened
    std::optional<std::string> batch;
    std::optional<std::string> trace;
    std::string error;  // a usage error, for standard error
};

// Parses the arguments after the program's name. Options may come before, between or
// after PORT and RATE; "--" ends them; arguments after the rate are ignored. An
// answering option is taken where it stands: what follows it is not looked at. The
// first usage error ends the parse, in `error`.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage lines that begin the --help text: every option of the table, by each of
// its names.
std::string usageLines();

// The --help text: the usage lines, what the program does, examples, then a line for
// each row.
std::string usageText();

// Prints the answer of help, version or list on standard output.
void answer(Option option);

}  // namespace tidelink
