#include "session/first_contact.h"

#include "console/printer.h"
#include "link/line.h"
#include "link/reply.h"

#include <cstdio>

namespace tidelink {

std::string firstContactHint(const std::string& portName, unsigned rate, std::size_t came) {
    const std::string rateText = std::to_string(rate) + " bit/s";
    if (came == 0) {
        return "No answer from the Omnigo yet; still waiting (Ctrl-C gives up). Check that:\n"
               "  - the transfer program is running on the handheld;\n"
               "  - the cable is on " +
               portName +
               " (tidelink --list shows the serial ports);\n"
               "  - the handheld is set to " +
               rateText +
               " as well;\n"
               "  - the cable is a null-modem cable.\n";
    }
    return "No reply from the Omnigo yet: " + std::to_string(came) + (came == 1 ? " byte" : " bytes") +
           " came but no reply; still waiting (Ctrl-C gives up).\n"
           "That is most often a wrong rate: the line runs at " +
           rateText + " on " + portName +
           ";\n"
           "set the handheld to that, or give its rate after the port (tidelink " +
           portName +
           " 9600).\n"
           "Or another program on the handheld is answering: start its transfer program.\n";
}

void readFirstReply(int port, char* reply, const std::string& portName, unsigned rate,
                    std::chrono::milliseconds after) {
    using Clock = std::chrono::steady_clock;
    // The hint says itself what may be wrong; the notice of a long silence would only
    // repeat it.
    const WaitingFor waiting(nullptr);
    const Clock::time_point until = Clock::now() + after;
    std::string begun;  // the reply so far, no longer than the reply buffer
    std::size_t came = 0;
    for (;;) {
        unsigned char byte = 0;
        const LineRead got = readLineBefore(port, &byte, 1, until);
        if (got.lost) throw lineLost("", "read: ", got.err);
        if (got.count == 0) break;
        if (byte == ';') {
            storeReply(reply, begun);
            return;
        }
        ++came;
        if (begun.size() < kReplySize) begun += static_cast<char>(byte);
    }
    printer().warn(firstContactHint(portName, rate, came));
    readReply(port, reply, begun);
}

}  // namespace tidelink
