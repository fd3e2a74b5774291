// The receiving side of a download, driven by well-formed device traffic built from
// the fuzzer's bytes (script.h): blocks whose CRC words match, rejected copies, stray
// bytes, oversize blocks, escapes the sender need not use, names with directory parts
// or none at all, and a line that ends anywhere. Each run must answer exactly as
// predicted and leave exactly the predicted files, each complete, and nothing else.
#include "harness.h"
#include "script.h"

#include "link/reply.h"
#include "transfer/transfer.h"

#include <cstring>
#include <memory>

using namespace tidelink;
using namespace tidelink::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    Input in(data, size);
    const Scenario s = buildDownload(in, nameMax());
    const std::string request(kRequestName);
    const Exchange ex = converse(s.device, [&](int port) { getFile(port, reply.get(), request.c_str()); });

    checkEnding(ex, s.fatal);
    checkWritten(ex, s.host);
    if (!s.fatal && std::memcmp(reply.get(), s.reply.c_str(), s.reply.size() + 1) != 0)
        fail("the reply buffer holds %s", hex(std::string_view(reply.get(), s.reply.size() + 1)).c_str());
    checkFiles(s.files);
    return 0;
}
