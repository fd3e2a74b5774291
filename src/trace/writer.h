// The trace's writer: it lays out each item the decoder tells it (the milliseconds
// since the trace began, the side, what it is, the bytes in hex beside it or below it)
// and writes it out at once with write(2), never through stdio. The bytes of the item
// under way are held in a bounded buffer that a signal handler can write out, so a run
// keeps every byte it read and wrote however it ends.
#pragma once

#include "trace/decoder.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tidelink {

class TraceWriter final : public ItemSink {
public:
    // Writes to `fd`, which stays the caller's; `path` names it in the warning of a
    // failed write.
    TraceWriter(int fd, std::string path);

    // The clock starts again: the header goes out now.
    void restartClock() { start_ = std::chrono::steady_clock::now(); }
    double now() const;

    // Writes `text` as it stands.
    void commit(const std::string& text);
    // An event where it happened: "** " and `what`, after the item the decoder held over.
    void event(std::string_view what);

    // From a signal handler: what is pending of the item under way, as `decoder` tells
    // it, then that the run ends by `signal`. Reads only what taken() has published.
    void signalled(const TraceDecoder& decoder, int signal) noexcept;

    // Whether a write failed (the user was told once; nothing more is written).
    bool failed() const { return failed_; }

    void taken(unsigned char byte) override;
    void item(From from, bool continued, std::string_view what, bool more) override;
    bool full() const override;

private:
    int fd_;
    std::string path_;
    bool failed_ = false;
    std::chrono::steady_clock::time_point start_;

    // The item under way: its bytes not yet written out are raw_[0, pending_); a byte
    // is stored before pending_ counts it, so a signal handler reads only whole ones.
    bool fresh_ = true;  // no byte of it yet: the next one stamps it
    double first_ = 0;
    double last_ = 0;
    // The longest part of an item held before it goes out: more than the longest block
    // with every byte escaped, so that a block shows whole, and little enough that a
    // flood without end costs no memory.
    static constexpr std::size_t kPendingMost = 4096;
    unsigned char raw_[kPendingMost] {};
    std::atomic<std::size_t> pending_ {0};

    // The text commit() is writing out, piece by piece, and how much of it is out: a
    // signal that comes while it waits for room writes the rest. Changed only with the
    // signals held.
    const char* committing_ = nullptr;
    std::size_t committingSize_ = 0;
    std::size_t committed_ = 0;
};

}  // namespace tidelink
