// The command interpreter: console lines from the input, run one after another
// against device bytes from the input, through every command row including get and
// put. The directory checks of the download targets hold after every run.
//
// Input: a byte n, then 1 + n % 4 console lines each ended by '\n', then the device's
// bytes.
#include "harness.h"

#include "link/reply.h"
#include "session/tidelink.h"

#include <memory>
#include <vector>

using namespace tidelink;
using namespace tidelink::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (rest.empty()) return 0;
    const int count = 1 + static_cast<unsigned char>(rest[0]) % 4;
    rest.remove_prefix(1);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const std::string_view device = rest;
    reply[0] = '\0';
    converse(device, [&](int port) {
        for (std::string& line : lines)
            if (processCommand(port, line.data(), reply.get()) == nullptr) break;
    });
    checkDownloadedNames(device);
    clearWorkDir();
    return 0;
}
