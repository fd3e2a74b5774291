// The first contact with the handheld: a hint when it does not answer.
//
// A wrong port, a wrong rate, a straight cable or a handheld whose transfer program
// is not running all look the same from here: no answer at all. The session waits for
// an answer as long as it takes; this only tells the user, once, what may be wrong.
#pragma once

#include <chrono>
#include <string>

namespace tidelink {

// How long the handheld may stay silent before the hint is shown.
constexpr std::chrono::milliseconds kSilenceHintAfter {3000};

// Waits until the line has something to read (or reports a hang-up) or `after` has
// passed; in the second case prints the hint on standard error, whether or not that
// is a terminal, and returns. Reads nothing from the line.
void hintIfSilent(int port, const std::string& portName, unsigned rate,
                  std::chrono::milliseconds after = kSilenceHintAfter);

}  // namespace tidelink
