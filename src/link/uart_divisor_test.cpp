/*
 * Checks the divisor arithmetic against tables of worked cases on two clocks. The first table runs
 * each rate through uartRate and passes the rate made on to rateIsClose, so the choice of divisor
 * and the line driver's tolerance are checked together. The second compares whole advice texts, so
 * a change of wording in uartRateAdvice needs the same change here.
 */
#include "link/uart_divisor.h"

#include "link/line_driver.h"

#include <gtest/gtest.h>

namespace tidelink {
namespace {

// A PC's UART (a clock of 115200 bit/s) and a 16C950-like one (1843200), against rates
// a user may ask for: the divisor each takes, the rate it really runs at, and whether
// that is near enough to be taken.
TEST(UartRate, TheDivisorAndTheRateItRunsAt) {
    // The rows cover both directions of rounding: 115200 / 56000 is 2.06 and takes 2, while 115200
    // / 76800 is exactly 1.5, a half that goes up to 2 and so runs at 57600.
    const struct {
        unsigned base;
        unsigned rate;
        // For 250000 on 115200 the quotient is 0.46, which would round to 0; the row expects the
        // floor of 1.
        unsigned divisor;
        unsigned actual;
        // 31250 on the faster clock comes out as 31241, 0.03% off, and is taken; 128000 comes out
        // as 131657, 2.9% off, and is not.
        bool taken;
    } cases[] = {
        {115200, 50, 2304, 50, true},         {115200, 110, 1047, 110, true},
        {115200, 134, 860, 134, true},        {115200, 1800, 64, 1800, true},
        {115200, 7200, 16, 7200, true},       {115200, 9600, 12, 9600, true},
        {115200, 10000, 12, 9600, false},     {115200, 14400, 8, 14400, true},
        {115200, 19200, 6, 19200, true},      {115200, 20000, 6, 19200, false},
        {115200, 28800, 4, 28800, true},      {115200, 31250, 4, 28800, false},
        {115200, 38400, 3, 38400, true},      {115200, 56000, 2, 57600, false},
        {115200, 57600, 2, 57600, true},      {115200, 76800, 2, 57600, false},
        {115200, 115200, 1, 115200, true},    {115200, 128000, 1, 115200, false},
        {115200, 250000, 1, 115200, false},   {1843200, 50, 36864, 50, true},
        {1843200, 31250, 59, 31241, true},    {1843200, 56000, 33, 55855, true},
        {1843200, 128000, 14, 131657, false}, {1843200, 230400, 8, 230400, true},
        {1843200, 250000, 7, 263314, false},  {1843200, 300000, 6, 307200, false},
        {1843200, 460800, 4, 460800, true},   {1843200, 500000, 4, 460800, false},
        {1843200, 921600, 2, 921600, true},   {1843200, 1000000, 2, 921600, false},
        {1843200, 1843200, 1, 1843200, true}, {1843200, 4000000, 1, 1843200, false},
    };
    for (const auto& c : cases) {
        // Adds the row's rate and clock to a failure message, as the expectations below are the
        // same lines for each row.
        SCOPED_TRACE(std::to_string(c.rate) + " bit/s on a clock of " + std::to_string(c.base));
        const UartRate made = uartRate(c.base, c.rate);
        EXPECT_EQ(made.divisor, c.divisor);
        EXPECT_EQ(made.actual, c.actual);
        EXPECT_EQ(rateIsClose(c.rate, made.actual), c.taken);
    }
}

// A refused rate names the rates on either side of it, and for one above the clock the
// clock alone.
TEST(UartRate, TheAdviceNamesTheNearestRates) {
    // uartRateAdvice writes "more than the 2%" without testing it, so each row here is a rate that
    // the table above marks as not taken. The rows cover a slow result, fast ones, and a rate
    // above the clock, where the list has one entry and no "or".
    const struct {
        unsigned base;
        unsigned rate;
        const char* advice;
    } cases[] = {
        {115200, 31250,
         "Its UART divides a clock of 115200 bit/s by a whole number: it would run at 28800 bit/s, 7.8% slow, more "
         "than the 2% a line bears. The nearest rates it makes: 28800 or 38400 bit/s."},
        {115200, 56000,
         "Its UART divides a clock of 115200 bit/s by a whole number: it would run at 57600 bit/s, 2.9% fast, more "
         "than the 2% a line bears. The nearest rates it makes: 38400 or 57600 bit/s."},
        {115200, 250000,
         "Its UART divides a clock of 115200 bit/s by a whole number: it would run at 115200 bit/s, 53.9% slow, more "
         "than the 2% a line bears. The nearest rates it makes: 115200 bit/s."},
        {1843200, 250000,
         "Its UART divides a clock of 1843200 bit/s by a whole number: it would run at 263314 bit/s, 5.3% fast, more "
         "than the 2% a line bears. The nearest rates it makes: 230400 or 263314 bit/s."},
    };
    // The std::string on the left makes this a comparison of contents, not of pointers.
    for (const auto& c : cases) EXPECT_EQ(uartRateAdvice(c.base, c.rate), c.advice) << c.rate;
}

}  // namespace
}  // namespace tidelink
