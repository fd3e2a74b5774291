// Command line of omnigo-sim: one table of options, from which the parser and
// the usage text are both made.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "device.h"

namespace tidelink::sim {

struct Options {
    Config device;
    std::string root;  // as given; empty with --demo means a fresh temporary folder
    bool demo = false;
    std::string port;  // empty: create a pseudo-terminal
    unsigned bitRate = 19200;
    bool once = false;
    std::string pathFile;
    bool help = false;
    bool version = false;
};

struct OptionRow {
    const char* name;   // the long name, without "--"
    const char* value;  // what the value is called in the usage; nullptr for a switch
    const char* help;   // its line in the usage
    bool fault;         // listed with the faults
    // Takes the value (nullptr for a switch) into out; returns a message for a
    // bad value, else an empty string.
    std::string (*take)(const char* value, Options& out);
};

// Every option, in the order the usage lists them.
std::span<const OptionRow> optionTable();

// Parses the arguments after the program name. Returns an empty string on
// success, else the message for a usage error.
std::string parseOptions(const std::vector<std::string>& args, Options& out);

// The --help text: examples, then a line for each row of the table.
std::string usageText();

}  // namespace tidelink::sim
