// The receiving side of a download, driven by arbitrary device bytes: the first
// ignored byte, announcements, the name sent back, the size, blocks with escapes and
// CRC words, stray bytes, the end-of-transfer word, then EBON and its reply.
#include "harness.h"
#include "script.h"

#include "link/reply.h"
#include "transfer/transfer.h"

#include <memory>

using namespace tidelink;
using namespace tidelink::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    const std::string_view device(reinterpret_cast<const char*>(data), size);
    const std::string name(kRequestName);
    const Exchange ex = converse(device, [&](int port) { getFile(port, reply.get(), name.c_str()); });

    const std::string request = downloadRequest(kRequestName);
    if (!ex.written.starts_with(request)) fail("the request went out as %s", hex(ex.written).c_str());
    if (!ex.fatal && !ex.written.ends_with(kEbon)) fail("returned without EBON last: %s", hex(ex.written).c_str());
    checkDownloadedNames(device);
    clearWorkDir();
    return 0;
}
