// What the line says to the user: the notice of a long silence and the message of a
// lost line. Apart from line.cpp, which the fuzz build replaces with a line in memory,
// so that every build has one copy of each text.
#include "link/line.h"
#include "link/port_gone.h"

#include <cstring>

namespace tidelink {

std::string stallNotice(const char* what) {
    return "Nothing from the Omnigo for " + std::to_string(kStallNotice.count() / 1000) +
           " seconds while waiting for " + what +
           ": is it still on, and the cable in? Still waiting (Ctrl-C gives up).\n";
}

std::string writeStallNotice() {
    return "The line has taken no byte for " + std::to_string(kStallNotice.count() / 1000) +
           " seconds of what goes to the Omnigo: is whatever holds its other end (a bridge, a pseudo-terminal's "
           "master) still reading? Still waiting to send (Ctrl-C gives up).\n";
}

Fatal lineLost(std::string_view when, std::string_view what, int err) {
    std::string message = "\nThe connection to the Omnigo was lost";
    message += when;
    // An unplugged adapter hangs up as a far end that closes does; told as a hang-up,
    // the user would look for the fault at the handheld.
    if (const std::string port = gonePort(err); !port.empty()) {
        message += ": " + port +
                   " is gone (its USB adapter was unplugged, or the port was removed).\n"
                   "Plug it in again and start tidelink anew: an adapter may come back under another name "
                   "('tidelink --list' shows the serial ports).\n";
        return Fatal(message);
    }
    message += " (";
    message += what;
    message += err != 0 ? std::strerror(err) : "the other end closed the line";
    message += ").\n";
    return Fatal(message);
}

}  // namespace tidelink
