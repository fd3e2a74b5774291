#include "session/first_contact.h"

#include "console/printer.h"
#include "link/line.h"
#include "link/open_posix.h"
#include "link/port_list.h"
#include "link/reply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tidelink {

namespace {

using Clock = std::chrono::steady_clock;

// Rates a handheld is most often set to, for the hint on noise.
constexpr unsigned kCommonRates[] = {9600, 19200, 38400, 57600};

// Two of the common rates, other than the one in use.
std::string otherRates(const std::string& portName, unsigned rate) {
    std::string text;
    int named = 0;
    for (const unsigned r : kCommonRates) {
        if (r == rate || named == 2) continue;
        text += (named++ == 0 ? "tidelink " : " or tidelink ") + portName + " " + std::to_string(r);
    }
    return text;
}

std::string othersText(const std::string& portName, const OtherReaders& others) {
    if (!others.holders.empty()) {
        std::string text = others.holders.size() == 1 ? "Another program has " : "Other programs have ";
        text += portName + " open as well and may take the Omnigo's bytes: ";
        for (std::size_t i = 0; i < others.holders.size(); ++i) text += (i == 0 ? "" : ", ") + others.holders[i];
        return text + ".\n";
    }
    if (others.tookBytes)
        return "Another program seems to read " + portName +
               " as well: bytes came that tidelink did not get. 'sudo fuser -v " + portPath(portName) +
               "' shows which.\n";
    return "";
}

OtherReaders otherReaders(int port, bool tookBytes) {
    OtherReaders others;
    others.tookBytes = tookBytes;
    struct stat st {};
    if (::fstat(port, &st) == 0 && S_ISCHR(st.st_mode)) others.holders = portHolders(st.st_rdev, "", ::getpid());
    return others;
}

// Drops what the line layer holds beyond the first reply and what comes until the line
// is quiet for `window`, or for kQuietAfterLateBytes once anything has come.
void dropUntilQuiet(int port, std::chrono::microseconds window) {
    const Clock::time_point latest = Clock::now() + kQuietAtMost;
    unsigned char bytes[256];
    std::chrono::microseconds quiet = window;
    while (Clock::now() < latest) {
        const LineRead got = readLineBefore(port, bytes, sizeof bytes, std::min(Clock::now() + quiet, latest));
        if (got.lost) throw lineLost("", "read: ", got.err);
        if (got.count == 0) return;
        quiet = std::max<std::chrono::microseconds>(window, kQuietAfterLateBytes);
    }
}

}  // namespace

std::chrono::microseconds quietWindow(unsigned rate) {
    const auto byteTimes = std::chrono::microseconds(10ull * 1'000'000ull * kQuietByteTimes / std::max(rate, 1u));
    return std::max(byteTimes, kQuietAtLeast);
}

std::string firstContactHint(const std::string& portName, unsigned rate, std::size_t came, const OtherReaders& others,
                             bool onlyRejects) {
    const std::string rateText = std::to_string(rate) + " bit/s";
    // A handheld still inside an upload that an earlier session left unfinished takes
    // the start-up command as the rest of the file: inside a block it says nothing,
    // and where a block should begin it answers each byte with the reject byte.
    if (came > 0 && onlyRejects) {
        return "No reply from the Omnigo yet: " + std::to_string(came) + (came == 1 ? " byte" : " bytes") +
               " came, each 0x01, the answer of a handheld still inside an upload that an earlier session left "
               "unfinished: it takes what it is sent as the rest of that file. On the handheld, quit and restart "
               "its transfer program; still waiting (Ctrl-C gives up).\n" +
               othersText(portName, others);
    }
    if (came == 0) {
        return "No answer from the Omnigo yet; still waiting (Ctrl-C gives up). Check that:\n"
               "  - the transfer program is running on the handheld, and not still inside an upload that an "
               "earlier session left unfinished (then quit and restart it);\n"
               "  - the cable is on " +
               portName +
               " (tidelink --list shows the serial ports);\n"
               "  - the handheld is set to " +
               rateText +
               " as well;\n"
               "  - the cable is a null-modem cable.\n" +
               othersText(portName, others);
    }
    return "No reply from the Omnigo yet: " + std::to_string(came) + (came == 1 ? " byte" : " bytes") +
           " came but no reply; still waiting (Ctrl-C gives up).\n"
           "That is most often a wrong rate: the line runs at " +
           rateText + " on " + portName +
           ";\n"
           "set the handheld to that, or give its rate after the port (" +
           otherRates(portName, rate) +
           ").\n"
           "Or another program on the handheld is answering: start its transfer program.\n" +
           othersText(portName, others);
}

void readFirstReply(int port, char* reply, const std::string& portName, unsigned rate,
                    std::chrono::milliseconds after) {
    // The hint says itself what may be wrong; the notice of a long silence would only
    // repeat it.
    const WaitingFor waiting(nullptr);
    const Clock::time_point until = Clock::now() + after;
    std::string begun;  // the reply so far, no longer than the reply buffer
    std::size_t came = 0;
    bool onlyRejects = true;  // every byte that came was the reject byte 0x01
    bool tookBytes = false;
    for (;;) {
        unsigned char byte = 0;
        const LineRead got = readLineBefore(port, &byte, 1, until);
        if (got.lost) throw lineLost("", "read: ", got.err);
        tookBytes = tookBytes || got.taken > 0;
        if (got.count == 0) {
            printer().warn(firstContactHint(portName, rate, came, otherReaders(port, tookBytes), onlyRejects));
            readReply(port, reply, begun);
            break;
        }
        if (byte == ';') {
            storeReply(reply, begun);
            break;
        }
        ++came;
        onlyRejects = onlyRejects && byte == 0x01;
        if (begun.size() < kReplySize) begun += static_cast<char>(byte);
    }
    // Always: a handheld may still hold commands of an earlier session that it had not
    // read when that one ended, and its answers to them come after any silence, each
    // followed at once by the next; nothing the host can see rules that out.
    dropUntilQuiet(port, quietWindow(rate));
}

}  // namespace tidelink
