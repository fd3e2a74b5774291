// The upload against arbitrary device answers: the go-ahead, the verdict on every
// block (accept, reject and send again, anything else is fatal), the end answer and
// the reply to EBON. The local file's content and size, and the remote name, come
// from the input too. What the host writes is predicted byte for byte with this
// harness's own framing; a local name that is no regular file sends nothing at all.
//
// Input: mode byte (bits 0-1: 3 = a local name that cannot be sent, picked by bits
// 2-3; bit 4: remote name literal), size word, the content's fill (script.h),
// [remote name: length, bytes], then the device's bytes.
#include "harness.h"
#include "script.h"

#include "link/reply.h"
#include "transfer/transfer.h"

#include <cstring>
#include <memory>
#include <sys/stat.h>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

constexpr const char* kSource = "src.bin";
constexpr const char* kUnsendable[] = {"missing", ".", "pipe", "/dev/null"};

struct Expected {
    std::string host;
    std::string reply;  // the reply buffer after a return
    bool fatal = true;
    bool verdictFatal = false;  // ended by a verdict that is neither accept nor reject
};

// What the host must write, given what the device answers.
Expected predict(std::string_view content, const std::string& remote, std::string_view device) {
    Expected e;
    e.host = std::string(
                 "\033EBOFF!"
                 "\033XF\x01") +
             remote + '\0';
    std::size_t at = 0;
    auto next = [&](unsigned& b) {
        if (at == device.size()) return false;
        b = static_cast<unsigned char>(device[at++]);
        return true;
    };
    auto ebon = [&] {
        e.host += kEbon;
        const std::size_t end = device.find(';', at);
        e.fatal = end == std::string_view::npos;
        if (!e.fatal) e.reply = std::string(device.substr(at, std::min(end - at, kReplySize - 2))) + ' ';
        return e;
    };
    unsigned b = 0;
    if (!next(b)) return e;
    if (b != 0xFF) return ebon();
    e.host += le32(static_cast<std::uint32_t>(content.size()));
    for (std::size_t off = 0; off < content.size(); off += 1024) {
        const std::string_view chunk = content.substr(off, 1024);
        const std::string block = encodeBlock(chunk, crc16(chunk));
        for (;;) {
            e.host += block;
            if (!next(b)) return e;
            if (b == 0xFF) break;
            if (b != 0x01) {
                e.verdictFatal = true;
                return e;
            }
        }
    }
    e.host += le16(0);
    if (!next(b)) return e;
    return ebon();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    if (::mkfifo(workPath("pipe").c_str(), 0600) != 0) fail("harness: mkfifo");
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
    if (sendable) writeFile(kSource, content);
    std::strcpy(reply.get(), "unchanged");

    const Exchange ex = converse(device, [&](int port) { putFile(port, reply.get(), local, remote.c_str()); });

    if (!sendable) {
        if (ex.fatal || !ex.written.empty() || std::strcmp(reply.get(), "unchanged") != 0)
            fail("'%s' is no regular file, yet the upload wrote %s%s", local, hex(ex.written).c_str(),
                 ex.fatal ? " and ended in Fatal" : "");
        return 0;
    }
    const Expected e = predict(content, remote, device);
    checkEnding(ex, e.fatal);
    if (e.verdictFatal && ex.message != "\nError putting file!\n")
        fail("a bad verdict ended the upload with %s", ex.message.c_str());
    checkWritten(ex, e.host);
    if (!e.fatal && std::memcmp(reply.get(), e.reply.c_str(), e.reply.size() + 1) != 0)
        fail("the reply buffer holds %s", hex(std::string_view(reply.get(), e.reply.size() + 1)).c_str());
    if (readFile(kSource) != content) fail("the upload changed its local file");
    return 0;
}
