#include "session/first_contact.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>

namespace tidelink {

void hintIfSilent(int port, const std::string& portName, unsigned rate, std::chrono::milliseconds after) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + after;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd p {port, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) return;  // an answer, or a hang-up that the next read reports
        if (ready == 0) break;
        if (errno != EINTR) return;  // the reads that follow meet the same trouble
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "No answer from the Omnigo yet; still waiting (Ctrl-C gives up). Check that:\n"
                 "  - the transfer program is running on the handheld;\n"
                 "  - the cable is on %s (tidelink --list shows the serial ports);\n"
                 "  - the handheld is set to %u bit/s as well;\n"
                 "  - the cable is a null-modem cable.\n",
                 portName.c_str(), rate);
}

}  // namespace tidelink
