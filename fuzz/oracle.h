// What the host must do, predicted from the device's bytes alone: every byte it writes
// to the line, what it prints, the files it leaves in the work directory, the reply
// buffer after a return and the Fatal that ends a run.
//
// The models follow the exchanges as the device sees them (a request, a reply ended by
// ";", announcements, blocks with their verdicts, the go-ahead of an upload), with the
// block framing and bitwise CRC of testkit/wire.h. They share no code with the
// program, so a fault in it shows as a difference from them.
#pragma once

#include "harness.h"
#include "memory_line.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::fuzz {

// ---- What a run must show --------------------------------------------------------

// Standard output: text known byte for byte, and lines of the program's own wording
// (the help text, usage lines) that are only counted.
class Console {
public:
    void text(std::string_view s) {
        if (pieces_.empty() || pieces_.back().lines != 0) pieces_.push_back({});
        pieces_.back().text += s;
    }
    void lines(int n) { pieces_.push_back({{}, n}); }

    // Empty when `actual` is as predicted; otherwise where they part.
    std::string differs(std::string_view actual) const;

private:
    struct Piece {
        std::string text;
        int lines = 0;
    };
    std::vector<Piece> pieces_;
};

// How a run ends in Fatal.
struct Stop {
    std::string message;
};

struct Expected {
    std::string host;           // every byte the host writes
    Console out;                // standard output
    int errLines = 0;           // lines on standard error
    Files files;                // the work directory afterwards
    std::optional<Stop> fatal;  // the run ends in Fatal
    std::string reply;          // the reply buffer after a return: the last reply,
                                // or what the caller put there when none was read
};

// ---- The device's bytes, as the host reads them ----------------------------------

// Reading past the last byte stops the model as the line's end stops the host.
class DeviceBytes {
public:
    explicit DeviceBytes(std::string_view bytes) : bytes_(bytes) {}
    unsigned byte() {
        if (at_ == bytes_.size()) throw Stop {std::string(kLineClosed)};
        return static_cast<unsigned char>(bytes_[at_++]);
    }
    std::uint16_t word() {
        const unsigned low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    std::uint32_t dword() {
        const std::uint32_t low = word();
        return low | static_cast<std::uint32_t>(word()) << 16;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Runs `model` and notes how it stopped.
template <typename Model>
void predict(Expected& e, Model&& model) {
    try {
        model();
    } catch (const Stop& stop) {
        e.fatal = stop;
    }
}

// Every check of a predicted run: its ending and Fatal message, every byte written to
// the line, standard output, the number of lines on standard error, the reply buffer
// after a return, and the work directory (which it then empties).
void checkRun(const Exchange& ex, const Expected& e, const char* reply);

// ---- The exchanges ---------------------------------------------------------------

// One reply: its text up to ";", cut to what the buffer holds, then a blank.
void expectReply(Expected& e, DeviceBytes& d);

// `get name`, with the work directory holding e.files.
void expectGet(Expected& e, DeviceBytes& d, std::string_view name);

// `put` of the local file `local` as `remote`; `content` is what it holds, none when it
// is no regular file.
void expectPut(Expected& e, DeviceBytes& d, const std::optional<std::string>& content, std::string_view local,
               std::string_view remote);

}  // namespace tidelink::fuzz
