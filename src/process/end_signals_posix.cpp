// The signals that end a run, on every system.
#include "process/signal_safe.h"

namespace tidelink {

const EndSignal kEndSignals[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"},
};
const std::size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
static_assert(sizeof kEndSignals / sizeof kEndSignals[0] <= kEndSignalsMost);

}  // namespace tidelink
