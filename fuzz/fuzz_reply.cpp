// The reply reader over arbitrary device bytes, one reply after another until the
// line ends. Each reply must hold exactly the text before its ";" (cut to what the
// buffer takes), then a blank and 0x00, and must leave everything after the ";" on
// the line for the next read.
//
// Input: the device's bytes. Replies that fill the buffer exactly or overflow it are
// checked once, when the fuzzer starts: each takes some 65,000 reads, as long as a
// thousand fuzzed runs, so the fuzzer would spend nearly all its time in them, and
// the reader's only state at that size is how much of the buffer is filled.
#include "harness.h"
#include "memory_line.h"

#include "link/reply.h"
#include "testkit/wire.h"

#include <cstring>
#include <memory>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

// Exactly the buffer's size, so a write past it is caught on the spot.
char* replyBuffer() {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    return reply.get();
}

void checkReplies(std::string_view device) {
    char* reply = replyBuffer();
    std::size_t next = 0;  // where the next reply starts in `device`
    const Exchange ex = converse(device, [&](int port) {
        for (;;) {
            readReply(port, reply);
            const std::size_t end = device.find(';', next);
            if (end == std::string::npos) fail("a reply was returned though no ';' was left to end it");
            const std::size_t n = std::min(end - next, kReplySize - 2);
            if (std::memcmp(reply, device.data() + next, n) != 0 || reply[n] != ' ' || reply[n + 1] != '\0')
                fail("the reply at byte %zu (%zu bytes of text) was stored as %s", next, end - next,
                     hex(std::string_view(reply, std::min(n + 2, std::size_t {64}))).c_str());
            next = end + 1;
            if (deviceBytesRead() != next)
                fail("the reply ending at byte %zu left the line at byte %zu", end, deviceBytesRead());
        }
    });
    if (!ex.fatal) fail("the reader returned without the line ending");
    if (device.find(';', next) != std::string::npos) fail("the line was reported lost with a reply still on it");
    if (!ex.written.empty()) fail("the reader wrote to the line: %s", hex(ex.written).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    // Replies around the buffer's size: one byte short of filling it, filling it, one
    // and two bytes over, far over; each followed by a short reply and a cut one.
    for (std::size_t text : {kReplySize - 3, kReplySize - 2, kReplySize - 1, kReplySize, 2 * kReplySize}) {
        std::string device = testkit::patterned(text, text);
        for (char& c : device)
            if (c == ';') c = ':';
        checkReplies(device + "next;cut");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkReplies(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
