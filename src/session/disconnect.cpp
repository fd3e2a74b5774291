#include "session/disconnect.h"

#include "link/line.h"

#include <chrono>

namespace tidelink {

void readShutdownReply(int port, char* reply) {
    using Clock = std::chrono::steady_clock;
    // A line found gone (got.lost) is left alone: closeOmnigo does nothing more to it.
    (void)readLineBefore(port, reinterpret_cast<unsigned char*>(reply), 3, Clock::now() + std::chrono::seconds(1));
}

}  // namespace tidelink
