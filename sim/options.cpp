/*
 * Turns the command line into an Options record and builds the usage text, both from the one table
 * kOptions. parseOptions derives getopt_long's option list from the table, lets getopt_long split
 * the words, and hands each value to the matching row's take function, which checks it and stores
 * it. The small helpers above the table share one convention: an empty string means success,
 * anything else is the message that ends the parse. getopt_long keeps its place in global
 * variables, so two parses must not run at the same time.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "port.h"

namespace tidelink::sim {
namespace {

// usageText puts this block ahead of the rows. Unlike them it is not made from kOptions, so an
// option that is renamed there must be changed here by hand.
const char* const kExamples =
    "usage: omnigo-sim [options]\n"
    "\n"
    "  omnigo-sim --demo --root /tmp/omnigo     serve a demo handheld on a new pty and\n"
    "                                           print its path, e.g. /dev/pts/7; then\n"
    "  tidelink /dev/pts/7                      in another terminal\n"
    "  omnigo-sim --demo --pace 19200           the same on a line as slow as a real one\n"
    "  omnigo-sim --root r --once --path-file p one host session; the pty path goes to file p\n"
    "  omnigo-sim --root r --port /dev/ttyUSB0  answer on a serial line (null modem)\n"
    "  omnigo-sim --root r --seed 7 --corrupt-data 0.1 --stray 0.05 --stats s.txt\n"
    "  omnigo-sim --root r --stale 'old;' --noise-ms 8000\n"
    "                                           an old reply waiting, then 8 s of noise\n"
    "\n";

// Accepts plain decimal digits up to and including max; out is untouched on failure.
bool parseUnsigned(const char* text, unsigned long long max, unsigned long long& out) {
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number; demanding a digit first rules both out, and the empty string too.
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // errno catches a number too big for the type, and *end catches trailing text: "12x" stops at
    // the x and is refused.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// A probability from 0 to 1, or to below 1 for a fault that spoils a block: one
// spoilt on every attempt would never get through.
std::string probability(const char* option, const char* text, bool belowOne, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // An empty text needs its own test, since strtod then leaves end at the terminator and returns
    // 0. Writing !(v >= 0) rather than v < 0 also refuses "nan", for which every comparison is
    // false.
    if (text[0] == '\0' || errno != 0 || *end != '\0' || !(v >= 0) || v > 1 || (belowOne && v >= 1)) {
        return std::string("--") + option + ": expected a probability from 0 to " + (belowOne ? "below 1" : "1") +
               ", got '" + text + "'";
    }
    out = v;
    return "";
}

// Returns a string only so that a switch's row can hand the result straight back, like the rows
// that take a value.
std::string on(bool& flag) {
    flag = true;
    return "";
}

std::string text(const char* option, const char* value, std::string& out) {
    if (value[0] == '\0') return std::string("option --") + option + " needs a non-empty value";
    out = value;
    return "";
}

// Gives 0 to 15, or -1 for a character that is no hex digit; escapedBytes relies on the -1 to tell
// a bad or cut-off \xHH.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes as text with C's escapes, so that any byte can be given: \\, \e (ESC),
// \n, \r, \t and \xHH.
std::string escapedBytes(const char* option, const char* value, std::string& out) {
    const std::string_view text = value;
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
            continue;
        }
        // Looks up to three characters ahead without passing the end: whatever is missing becomes
        // '\0' or -1, so a lone backslash at the end falls through to the error.
        const char kind = at + 1 < text.size() ? text[at + 1] : '\0';
        const int high = at + 2 < text.size() ? hexDigit(text[at + 2]) : -1;
        const int low = at + 3 < text.size() ? hexDigit(text[at + 3]) : -1;
        if (kind == '\\' || kind == 'e' || kind == 'n' || kind == 'r' || kind == 't') {
            bytes += kind == 'e' ? '\033' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : '\\';
            // Skips only the letter; the loop's own ++at steps over the backslash.
            at += 1;
        } else if (kind == 'x' && high >= 0 && low >= 0) {
            // For \x1b the digits are 1 and 11, giving 16 + 11 = 27. \x00 is allowed as well,
            // because std::string carries its length and does not end at a zero byte.
            bytes += static_cast<char>(high * 16 + low);
            at += 3;
        } else {
            return std::string("--") + option + ": unknown escape in '" + value + "' (\\\\, \\e, \\n, \\r, \\t, \\xHH)";
        }
    }
    if (bytes.empty()) return std::string("option --") + option + " needs a non-empty value";
    // Stored only once the whole value has been read, so a bad escape near the end leaves out as
    // it was.
    out = bytes;
    return "";
}

// Zero passes; a row that must refuse it has to test for that itself. The number is left unchanged
// on an error.
std::string count(const char* option, const char* value, unsigned long long max, std::uint64_t& out) {
    unsigned long long n = 0;
    if (!parseUnsigned(value, max, n)) return std::string("--") + option + ": expected a count, got '" + value + "'";
    out = n;
    return "";
}

// The form for faults that must stay below 1; stray calls probability directly because it may be
// exactly 1.
std::string reject(const char* option, const char* value, double& out) { return probability(option, value, true, out); }

// The order matters twice: the usage lists rows in it, and a row's index is what getopt_long's
// result is turned back into. The lambdas capture nothing, which is what lets them convert to the
// plain function pointer in OptionRow.
constexpr OptionRow kOptions[] = {
    {"root", "DIR", "the handheld's file system: drive B: is DIR/B, and so on", false,
     [](const char* v, Options& o) { return text("root", v, o.root); }},
    {"demo", nullptr, "fill an empty root with a demo tree (a temporary root if no --root)", false,
     [](const char*, Options& o) { return on(o.demo); }},
    {"port", "PATH", "use this serial port instead of a new pty", false,
     [](const char* v, Options& o) { return text("port", v, o.port); }},
    {"speed", "BPS", "bit rate of --port (default 19200)", false,
     [](const char* v, Options& o) {
         unsigned long long n = 0;
         // The limit keeps the cast to unsigned lossless, so a huge number cannot wrap round to a
         // supported rate; supportedRate then makes the real choice.
         if (!parseUnsigned(v, 4000000, n) || !supportedRate(static_cast<unsigned>(n))) {
             return std::string("--speed: unsupported bit rate '") + v + "'";
         }
         o.bitRate = static_cast<unsigned>(n);
         return std::string();
     }},
    {"once", nullptr, "end when the first host session ends", false,
     [](const char*, Options& o) { return on(o.once); }},
    {"fresh-start", nullptr, "start afresh when a host closes the line (a handheld does not)", false,
     [](const char*, Options& o) { return on(o.device.freshStart); }},
    {"path-file", "FILE", "also write the line's path to FILE", false,
     [](const char* v, Options& o) { return text("path-file", v, o.pathFile); }},
    {"transcript", "FILE", "record every byte on the line", false,
     [](const char* v, Options& o) { return text("transcript", v, o.device.transcriptPath); }},
    {"stats", "FILE", "write counters (after each transfer and at the end)", false,
     [](const char* v, Options& o) { return text("stats", v, o.device.statsPath); }},
    {"full-names", nullptr, "downloads announce names with their device directory", false,
     [](const char*, Options& o) { return on(o.device.fullNames); }},
    {"crlf", nullptr, "reply lines end in CR LF instead of LF", false,
     [](const char*, Options& o) { return on(o.device.crlf); }},
    {"free-space", "BYTES", "room at the start, for FS and uploads (default: the disk's)", false,
     [](const char* v, Options& o) {
         unsigned long long n = 0;
         // A limit of 2 to the 62nd keeps the value inside a signed long long.
         if (!parseUnsigned(v, 1ull << 62, n))
             return std::string("--free-space: expected a byte count, got '") + v + "'";
         o.device.freeSpace = static_cast<long long>(n);
         return std::string();
     }},
    {"pace", "BPS", "take and send no faster than a BPS bit/s line (10 bits a byte)", false,
     [](const char* v, Options& o) {
         unsigned long long n = 0;
         if (!parseUnsigned(v, 100000000, n) || n == 0) {
             return std::string("--pace: expected a bit rate above 0, got '") + v + "'";
         }
         o.device.paceBps = static_cast<unsigned>(n);
         return std::string();
     }},
    {"help", nullptr, "this text", false, [](const char*, Options& o) { return on(o.help); }},
    {"version", nullptr, "print the version", false, [](const char*, Options& o) { return on(o.version); }},
    {"reject-blocks", "LIST", "reject these upload blocks once each (1,3,... over the run)", true,
     [](const char* v, Options& o) {
         const std::string list = v;
         // The <= gives an empty last item its turn: for "1," pos becomes 2, the size of the list,
         // and the empty piece is refused. An empty list fails the same way, while "1,4" ends with
         // pos at 4.
         for (std::size_t pos = 0; pos <= list.size();) {
             std::size_t comma = list.find(',', pos);
             if (comma == std::string::npos) comma = list.size();
             unsigned long long n = 0;
             if (!parseUnsigned(list.substr(pos, comma - pos).c_str(), ~0ull, n) || n == 0) {
                 return "--reject-blocks: expected block numbers from 1 like 1,4,9, got '" + list + "'";
             }
             // Numbers go in as they are read, so those before a bad item stay in, and repeating
             // the option adds to the earlier ones.
             o.device.faults.rejectBlocks.insert(n);
             pos = comma + 1;
         }
         return std::string();
     }},
    {"reject-rate", "P", "reject a good upload block with probability P", true,
     [](const char* v, Options& o) { return reject("reject-rate", v, o.device.faults.rejectRate); }},
    {"corrupt-data", "P", "change one data bit of a sent block with probability P", true,
     [](const char* v, Options& o) { return reject("corrupt-data", v, o.device.faults.corruptData); }},
    {"corrupt-crc", "P", "send a wrong CRC word with probability P", true,
     [](const char* v, Options& o) { return reject("corrupt-crc", v, o.device.faults.corruptCrc); }},
    {"corrupt-high", "P", "damage a sent block so that only the CRC's high byte shows it", true,
     [](const char* v, Options& o) { return reject("corrupt-high", v, o.device.faults.corruptHigh); }},
    {"corrupt-received", "P", "damage a received upload block before its check", true,
     [](const char* v, Options& o) { return reject("corrupt-received", v, o.device.faults.corruptReceived); }},
    {"stray", "P", "send 1-3 stray bytes before a block with probability P", true,
     [](const char* v, Options& o) { return probability("stray", v, false, o.device.faults.stray); }},
    {"stale", "BYTES", "leave BYTES waiting for each host that opens the line (\\xHH, \\e)", true,
     [](const char* v, Options& o) { return escapedBytes("stale", v, o.device.faults.stale); }},
    {"noise-bytes", "N", "answer the host's first byte with N noise bytes, never a \";\"", true,
     [](const char* v, Options& o) { return count("noise-bytes", v, 1ull << 32, o.device.faults.noiseBytes); }},
    {"noise-ms", "MS", "then send noise for MS milliseconds, as a wrong bit rate gives", true,
     [](const char* v, Options& o) {
         std::uint64_t n = 0;
         // The limit is one day, 86,400,000 ms, which fits the cast below. A bad value leaves n at
         // 0, and that 0 is stored along with the returned error.
         std::string error = count("noise-ms", v, 24 * 3600 * 1000ull, n);
         o.device.faults.noiseMs = static_cast<unsigned>(n);
         return error;
     }},
    {"silent-after", "N", "go silent after sending N bytes of a session, line kept open", true,
     [](const char* v, Options& o) {
         std::uint64_t n = 0;
         std::string error = count("silent-after", v, ~0ull, n);
         // Unlike noise-ms, a bad value leaves the field as it was.
         if (error.empty()) o.device.faults.silentAfter = n;
         return error;
     }},
    {"seed", "N", "seed of the fault generator (default 1)", true,
     [](const char* v, Options& o) {
         unsigned long long n = 0;
         if (!parseUnsigned(v, ~0ull, n)) return std::string("--seed: expected a number, got '") + v + "'";
         o.device.faults.seed = n;
         return std::string();
     }},
};

// Starting at 256 keeps row values clear of every character getopt_long can return, such as 'h',
// ':' and '?'. The second row, demo, comes back as 257.
constexpr int kFirstRow = 256;  // getopt_long's value for row i is kFirstRow + i; 'h' for -h
constexpr int kRows = static_cast<int>(std::size(kOptions));

const OptionRow& rowNamed(std::string_view name) {
    for (const OptionRow& row : kOptions) {
        if (row.name == name) return row;
    }
    std::abort();  // only ever asked for names in the table
}

}  // namespace

std::span<const OptionRow> optionTable() { return kOptions; }

std::string usageText() {
    std::string out = kExamples;
    // Two passes over the table, ordinary options first and then the faults under their heading,
    // so a row is grouped by its fault flag wherever it stands.
    for (bool faults : {false, true}) {
        if (faults) out += "faults (repeatable with --seed N; every P but --stray's below 1):\n";
        for (const OptionRow& row : kOptions) {
            if (row.fault != faults) continue;
            const std::string left = std::string("--") + row.name + (row.value ? std::string(" ") + row.value : "");
            char line[160];
            // The left column is padded to 20 characters, which "--corrupt-received P" just fills.
            // A line past 159 characters would be cut and lose its newline.
            std::snprintf(line, sizeof line, "  %-20s %s\n", left.c_str(), row.help);
            out += line;
        }
    }
    return out;
}

// Options are applied to out as they are met: a later single value replaces an earlier one, and
// after an error out keeps what was already stored.
std::string parseOptions(const std::vector<std::string>& args, Options& out) {
    std::vector<option> longOptions;
    for (const OptionRow& row : kOptions) {
        // The index comes from the row's address, so the loop must go by reference; a copy would
        // not lie inside the table.
        const int val = static_cast<int>(&row - kOptions) + kFirstRow;
        longOptions.push_back({row.name, row.value != nullptr ? required_argument : no_argument, nullptr, val});
    }
    // getopt_long finds the end of the list by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> copies = args;
    // getopt_long starts at index 1 and takes index 0 for the program name. With the name in
    // place, an index into argv is also one into copies.
    copies.insert(copies.begin(), "omnigo-sim");
    std::vector<char*> argv;
    // These pointers reach into the strings of copies, which must not grow or change from here on.
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size());

    // "+": stop at the first word that is no option; ":": report a missing value.
    optind = 0;  // a fresh scan, also when called again
    // Keeps getopt_long from printing its own messages; the caller gets them as the returned
    // string instead.
    opterr = 0;
    for (;;) {
        const int got = getopt_long(argc, argv.data(), "+:h", longOptions.data(), nullptr);
        if (got == -1) break;
        // After a missing or unwanted value optopt holds the long option's own number, which leads
        // back to its row. For an unknown long option it is 0, so row is -256 and known is false.
        const int row = optopt - kFirstRow;
        const bool known = row >= 0 && row < kRows;
        const std::string word = argv[static_cast<std::size_t>(optind - 1)];
        if (got == ':' && known) return std::string("option --") + kOptions[row].name + " needs a value";
        if (got == '?' && known) return std::string("option --") + kOptions[row].name + " takes no value";
        if (got == ':' || got == '?') return "unknown option '" + word + "'";
        // -h has no row of its own and borrows that of --help; any other value left here is a row
        // number plus 256.
        const OptionRow& chosen = got == 'h' ? rowNamed("help") : kOptions[got - kFirstRow];
        if (std::string error = chosen.take(optarg, out); !error.empty()) return error;
    }
    // The scan also ends at the first plain word or after "--", so whatever is left over is
    // reported here rather than ignored.
    if (optind < argc) return "unknown option '" + copies[static_cast<std::size_t>(optind)] + "'";
    // Checked after the whole scan, so the order of options does not matter and --help or
    // --version works without a root.
    if (!out.help && !out.version && out.root.empty() && !out.demo) return "--root DIR is required (or --demo)";
    return "";
}

}  // namespace tidelink::sim
