// The upload against arbitrary device answers: the go-ahead, the verdict on every
// block (accept, reject and send again, anything else is fatal), the end answer and
// the reply to EBON. The local file's content and size, and the remote name, come
// from the input too. What the host writes and prints is predicted byte for byte
// (oracle.h); a local name that is no regular file sends nothing at all.
//
// Input: mode byte (bits 0-1: 3 = a local name that cannot be sent, picked by bits
// 2-3; bit 4: remote name literal), size word, the content's fill (script.h),
// [remote name: length, bytes], then the device's bytes.
#include "harness.h"
#include "oracle.h"
#include "script.h"

#include "link/reply.h"
#include "transfer/transfer.h"

#include <cstring>
#include <memory>
#include <optional>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

constexpr const char* kSource = "src.bin";
constexpr const char* kUnsendable[] = {"missing", ".", "pipe", "/dev/null"};
constexpr std::size_t kHostBudget = 16384;  // bytes the host may write in a run

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    keepFifo("pipe");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::size_t length = in.word() % 2100u;  // up to three blocks
    const std::string content = fillChunk(in, length);
    std::string remote = "r.txt";
    if (mode & 0x10) {
        remote.assign(in.byte() % 24u, '\0');
        for (char& c : remote) {
            c = static_cast<char>(in.byte());
            if (c == '\0') c = '_';
        }
    }
    const std::string_view device = in.rest();
    const bool sendable = (mode & 3) != 3;
    const char* local = sendable ? kSource : kUnsendable[(mode >> 2) & 3];
    std::strcpy(reply.get(), "unchanged");

    Expected e;
    if (sendable) e.files[kSource] = content;  // the upload leaves its local file as it was
    DeviceBytes d(device);
    predict(e, [&] { expectPut(e, d, sendable ? std::optional<std::string>(content) : std::nullopt, local, remote); });
    // A run of rejects resends a block each time: past a few, more only repeat the
    // same states, and a thousand of them would make a run take milliseconds.
    if (e.host.size() > kHostBudget) return -1;
    if (sendable) writeFile(kSource, content);
    const Exchange ex = converse(device, [&](int port) { putFile(port, reply.get(), local, remote.c_str()); });
    if (e.host.empty()) e.reply = "unchanged";  // nothing was sent, so no reply was read
    checkRun(ex, e, reply.get());
    return 0;
}
