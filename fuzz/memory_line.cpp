#include "memory_line.h"

#include "link/line.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace tidelink {

namespace {

std::string_view device;
std::size_t deviceAt = 0;
std::string written;
LineWatcher* watcher = nullptr;

void checkPort(int port) {
    if (port == fuzz::kMemoryPort) return;
    constexpr char kMessage[] = "\n==tidelink-fuzz== the code used a port it was not given\n";
    (void)::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

}  // namespace

void watchLine(LineWatcher* w) { watcher = w; }

LineWatcher* lineWatcher() { return watcher; }

bool lineStalled() { return false; }  // a line in memory never waits

unsigned char readLineByte(int port) {
    checkPort(port);
    if (deviceAt == device.size()) throw lineLost("", "read: ", 0);
    const auto byte = static_cast<unsigned char>(device[deviceAt++]);
    if (watcher != nullptr) watcher->received(byte);
    return byte;
}

// Every device byte is there at once, so no deadline is ever reached; past the last
// one the line is closed.
LineRead readLineBefore(int port, unsigned char* bytes, std::size_t most, std::chrono::steady_clock::time_point) {
    checkPort(port);
    if (deviceAt == device.size()) return {.lost = true};
    const std::size_t count = std::min(most, device.size() - deviceAt);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(device[deviceAt++]);
        if (watcher != nullptr) watcher->received(bytes[i]);
    }
    return {.count = count};
}

void forgetLineInput(int port) { checkPort(port); }

// Every byte is there at once: nothing is ever waited for.
void lineRunsAt(unsigned) {}
ExpectingBytes::ExpectingBytes(std::size_t) {}
ExpectingBytes::~ExpectingBytes() = default;

// Every byte is handed out as it is read, so none ever waits in the host.
std::size_t lineUnread(int port) {
    checkPort(port);
    return 0;
}

const unsigned char* lineUnreadBytes(std::size_t& count) noexcept {
    count = 0;
    return nullptr;
}

void writeLine(int port, const void* bytes, std::size_t count) {
    checkPort(port);
    if (watcher != nullptr) watcher->sent(static_cast<const unsigned char*>(bytes), count);
    written.append(static_cast<const char*>(bytes), count);
}

namespace fuzz {

void openMemoryLine(std::string_view bytes) {
    device = bytes;
    deviceAt = 0;
    written.clear();
}

std::string& hostWritten() { return written; }

std::size_t deviceBytesRead() { return deviceAt; }

}  // namespace fuzz

}  // namespace tidelink
