// Command line of omnigo-sim.
#pragma once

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
};

// Parses the arguments after the program name. Returns an empty string on
// success, else the message for a usage error.
std::string parseOptions(const std::vector<std::string>& args, Options& out);

extern const char* const kUsage;

}  // namespace tidelink::sim
