// The rate a divisor UART really runs at. A PC's 8250 family (and most UARTs that the
// kernel's serial core drives) makes its rate by dividing a fixed clock, the driver's
// baud_base, by a whole number; the kernel takes the nearest divisor and reports the
// rate asked for back as if it were exact. Pure functions, for the Linux line driver.
#pragma once

#include <string>
#include <vector>

namespace tidelink {

struct UartRate {
    unsigned divisor;
    unsigned actual;  // bit/s, rounded to the nearest whole one
};

// What a UART with the clock `baudBase` makes of `rate` (both above 0): the nearest
// whole divisor, as the kernel picks it (at least 1), and the rate that gives.
UartRate uartRate(unsigned baudBase, unsigned rate);

// The rates such a UART makes next to `rate`: the one below it and the one above, in
// that order, or the clock alone for a rate above it.
std::vector<unsigned> nearestUartRates(unsigned baudBase, unsigned rate);

// The words after a refusal of `rate` on such a UART: the rate it would run at, how far
// off that is, and the nearest rates it makes.
std::string uartRateAdvice(unsigned baudBase, unsigned rate);

}  // namespace tidelink
