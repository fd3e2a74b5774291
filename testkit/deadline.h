// The one deadline of every wait in the tests: for a byte, a reply, a screen or the end
// of a child. A test that goes wrong fails at it instead of hanging.
#pragma once

#include <chrono>

namespace testkit {

using Clock = std::chrono::steady_clock;

// Generous on purpose: CI may run the sanitizer build on two cores. A passing test
// never waits this long; only a failing one does.
constexpr std::chrono::milliseconds kDeadline {10'000};

}  // namespace testkit
