// The one error type that ends a run.
#pragma once

#include <stdexcept>
#include <string>

namespace tidelink {

// A condition that makes going on pointless. The session hands it to endFatally
// (session/ends.h), which prints what() on standard error and gives exit status 1;
// lower layers throw it so that tests and fuzzers can reach the fatal paths in-process.
class Fatal : public std::runtime_error {
public:
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tidelink
