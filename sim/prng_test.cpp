// The generator behind every fault and every test's sample data: a changed
// stream would silently change what each seed means.
#include "prng.h"

#include <gtest/gtest.h>

namespace tidelink::sim {
namespace {

TEST(Prng, GivesSplitMix64sPublishedStream) {
    Prng zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(zero.next(), 0x06C45D188009454Full);
}

// A fault that is off must not move the draws of the faults that are on.
TEST(Prng, AChanceOfZeroDrawsNothing) {
    Prng drawn(7), reference(7);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(drawn.chance(0));
    EXPECT_EQ(drawn.next(), reference.next());
    int hits = 0;
    for (int i = 0; i < 1000; ++i) hits += drawn.chance(1) ? 1 : 0;
    EXPECT_EQ(hits, 1000);
}

}  // namespace
}  // namespace tidelink::sim
