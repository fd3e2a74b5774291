// A FIFO that the program under test writes into, read by the test: it reads what comes,
// then stops reading and leaves the FIFO full, as a reader that lives but no longer reads
// (a pager, a stopped pipeline) leaves a pipe.
#pragma once

#include <functional>
#include <string>

#include "testkit/files.h"

namespace testkit {

class StalledFifo {
public:
    // Makes the FIFO in a scratch folder of its own and opens its reading end, so that a
    // program may open it for writing at once. Throws std::runtime_error when it cannot.
    StalledFifo();
    ~StalledFifo();
    StalledFifo(const StalledFifo&) = delete;
    StalledFifo& operator=(const StalledFifo&) = delete;

    const std::string& path() const { return path_; }
    // Reads what has come until `done` holds for all of it, or the deadline; returns it.
    std::string readUntil(const std::function<bool(const std::string&)>& done);
    // From now on nothing is read, and the FIFO is filled to its last byte: a write to it
    // waits, or finds no room.
    void fill();

private:
    ScratchDir folder_;
    std::string path_;
    int reader_ = -1;
    int filler_ = -1;
};

}  // namespace testkit
