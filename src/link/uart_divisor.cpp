/*
 * Turns a fixed clock and a wanted rate into a whole divisor, and a divisor back into the bit rate
 * it gives. The advice text joins both views: the rate really made supplies its percentage, the
 * rates on either side its closing list. The wanted rate is itself divided by, so it must not be
 * 0.
 */
#include "link/uart_divisor.h"

#include <cstdint>
#include <cstdio>

namespace tidelink {

namespace {

unsigned rateOf(unsigned baudBase, std::uint64_t divisor) {
    // Adding half the divisor rounds to the nearest: 1843200 / 33 is 55854.5 and gives 55855.
    return static_cast<unsigned>((baudBase + divisor / 2) / divisor);
}

std::string rateList(const std::vector<unsigned>& rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) text += (i == 0 ? "" : " or ") + std::to_string(rates[i]);
    return text;
}

}  // namespace

UartRate uartRate(unsigned baudBase, unsigned rate) {
    // The serial core's rounding: the clock over 16 times the rate, to the nearest.
    const std::uint64_t clock = std::uint64_t {baudBase} * 16;
    // For 31250 on 115200: (1843200 + 250000) / 500000 gives divisor 4, so 28800 bit/s.
    const std::uint64_t step = std::uint64_t {rate} * 16;
    std::uint64_t divisor = (clock + step / 2) / step;
    // A rate more than twice the clock rounds to 0, which rateOf would divide by.
    if (divisor == 0) divisor = 1;
    return {static_cast<unsigned>(divisor), rateOf(baudBase, divisor)};
}

std::vector<unsigned> nearestUartRates(unsigned baudBase, unsigned rate) {
    const unsigned below = baudBase / rate;  // the largest divisor whose rate is not below
    if (below == 0) return {baudBase};
    if (baudBase % rate == 0) return {rate};
    // The larger divisor gives the lower rate, so it comes first: 31250 on 115200 has `below` 3,
    // and divisors 4 and 3 give 28800 and 38400.
    return {rateOf(baudBase, std::uint64_t {below} + 1), rateOf(baudBase, below)};
}

std::string uartRateAdvice(unsigned baudBase, unsigned rate) {
    const UartRate made = uartRate(baudBase, rate);
    // The cast comes before the subtraction because an unsigned difference would wrap for a slower
    // rate; 28800 for 31250 gives -7.84.
    const double off = 100.0 * (static_cast<double>(made.actual) - rate) / rate;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f%% %s", off < 0 ? -off : off, off < 0 ? "slow" : "fast");
    return "Its UART divides a clock of " + std::to_string(baudBase) + " bit/s by a whole number: it would run at " +
           std::to_string(made.actual) + " bit/s, " + percent + ", more than the 2% a line bears. The nearest " +
           "rates it makes: " + rateList(nearestUartRates(baudBase, rate)) + " bit/s.";
}

}  // namespace tidelink
