#include "session/disconnect.h"

#include "link/line.h"

#include <chrono>

namespace tidelink {

void readShutdownReply(int port, char* reply) {
    using Clock = std::chrono::steady_clock;
    const LineRead got =
        readLineBefore(port, reinterpret_cast<unsigned char*>(reply), 3, Clock::now() + std::chrono::seconds(1));
    if (got.lost) throw lineLost(" at the disconnect", "", got.err);
}

}  // namespace tidelink
