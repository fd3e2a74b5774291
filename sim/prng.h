// The one random generator of the tree: splitmix64, small, fast and the same on
// every platform. The emulator draws its faults from it; the tests and the soak
// draw their sample data from it. It lives here, beside the emulator, because
// the emulator builds without the test kit; the host's code never uses it, so
// the faults stay independent of what they test.
#pragma once

#include <cstdint>

namespace tidelink::sim {

class Prng {
public:
    explicit Prng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // True with probability p. Draws nothing when p is 0, so a fault that is
    // off leaves the stream of the others as it was.
    bool chance(double p) {
        if (p <= 0) return false;
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
    }

    std::uint64_t below(std::uint64_t n) { return next() % n; }  // n > 0; bias is irrelevant here

private:
    std::uint64_t state_;
};

}  // namespace tidelink::sim
