// The reply reader over arbitrary device bytes, one reply after another until the
// line ends. Each reply must hold exactly the text before its ";" (cut to what the
// buffer takes), then a blank and 0x00, and must leave everything after the ";" on
// the line for the next read.
//
// Input: a mode byte, then the device bytes: as they stand when the mode is even,
// else as runs, so that short inputs reach replies that fill the buffer exactly or
// overflow it. A run is a value and a count byte: count % 16 + 1 copies, except that
// a count of 0xFF takes one more byte choosing 16384, 65533, 65534 or 65535 copies.
#include "harness.h"

#include "link/reply.h"

#include <cstring>
#include <memory>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

constexpr std::size_t kLongest = 70000;

std::string deviceBytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    if ((data[0] & 1) == 0) return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t kLong[] = {16384, kReplySize - 3, kReplySize - 2, kReplySize - 1};
    std::string bytes;
    for (std::size_t i = 1; i + 1 < size && bytes.size() < kLongest;) {
        const char value = static_cast<char>(data[i]);
        const std::uint8_t count = data[i + 1];
        i += 2;
        std::size_t n = count % 16u + 1u;
        if (count == 0xFF && i < size) n = kLong[data[i++] % 4];
        bytes.append(std::min(n, kLongest - bytes.size()), value);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the buffer's size, so a write past it is caught on the spot.
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    const std::string device = deviceBytes(data, size);
    std::size_t next = 0;  // where the next reply starts in `device`
    const Exchange ex = converse(device, [&](int port) {
        for (;;) {
            readReply(port, reply.get());
            const std::size_t end = device.find(';', next);
            if (end == std::string::npos) fail("a reply was returned though no ';' was left to end it");
            const std::size_t n = std::min(end - next, kReplySize - 2);
            if (std::memcmp(reply.get(), device.data() + next, n) != 0 || reply[n] != ' ' || reply[n + 1] != '\0')
                fail("the reply at byte %zu (%zu bytes of text) was stored as %s", next, end - next,
                     hex(std::string_view(reply.get(), std::min(n + 2, std::size_t {64}))).c_str());
            next = end + 1;
        }
    });
    if (!ex.fatal) fail("the reader returned without the line ending");
    if (device.find(';', next) != std::string::npos) fail("the line was reported lost with a reply still on it");
    if (!ex.written.empty()) fail("the reader wrote to the line: %s", hex(ex.written).c_str());
    return 0;
}
