// The receiving side of a download, driven by arbitrary device bytes: the first
// ignored byte, announcements, the name sent back, the size, blocks with escapes and
// CRC words, stray bytes, the end-of-transfer word, then EBON and its reply. Every byte
// the host answers, what it prints, the files it keeps and how the run ends are
// predicted (oracle.h).
#include "harness.h"
#include "oracle.h"

#include "link/reply.h"
#include "transfer/transfer.h"

#include <memory>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

constexpr char kRequestName[] = "*.txt";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    const std::string_view device(reinterpret_cast<const char*>(data), size);
    Expected e;
    DeviceBytes d(device);
    predict(e, [&] { expectGet(e, d, kRequestName); });
    reply[0] = '\0';
    const Exchange ex = converse(device, [&](int port) { getFile(port, reply.get(), kRequestName); });
    checkRun(ex, e, reply.get());
    return 0;
}
