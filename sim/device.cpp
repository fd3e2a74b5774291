// The device's serving of a host session: the command reader, the command
// table and the replies. The file commands are in device_files.cpp, the
// transfers in device_transfer.cpp.
#include "device.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host_files.h"
#include "replace_file.h"

namespace tidelink::sim {
namespace {

// How a command is answered.
enum class Answer {
    kText,      // the handler's text, as a reply
    kPrompted,  // the handler's text and the prompt; an argument too long is refused first
    kNone,      // nothing here: EBOFF has no reply, XF answers in binary
};

DevicePath chooseStart(const std::string& root) {
    DevicePath start;
    struct stat st {};
    for (char d : std::string("BCDEFGHIJKLMNOPQRSTUVWXYZA")) {
        std::string host = root + "/" + std::string(1, d);
        if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            start.drive = d;
            return start;
        }
    }
    return start;  // B:\ even without a drive folder; every command then says so
}

}  // namespace

Device::Device(Config config)
    : config_(std::move(config)), start_(chooseStart(config_.root)), prng_(config_.faults.seed) {
    if (config_.freeSpace >= 0) startUsage_ = rootUsage(config_.root);
    if (!config_.transcriptPath.empty() && !transcript_.open(config_.transcriptPath)) {
        std::fprintf(stderr, "omnigo-sim: cannot write transcript '%s': %s\n", config_.transcriptPath.c_str(),
                     std::strerror(errno));
    }
}

void Device::writeStats() const {
    if (!config_.statsPath.empty()) replaceFile(config_.statsPath, formatStats(stats_));
}

Device::End Device::serve(int fd, int stopFd) {
    Line line(fd, stopFd, config_.paceBps, &transcript_, config_.faults.silentAfter);
    line.onHangup([this] { return hostGone(); });
    line_ = &line;
    cwd_ = start_;
    afterEboff_ = false;
    afterXf_ = false;
    hangupNoted_ = false;
    End end = End::kDisconnected;
    try {
        if (config_.faults.silentAfter == 0u) line.goSilent();
        sendNoise();
        for (;;) {
            std::uint8_t byte = line.readByte();
            if (byte != kEsc) {
                ++stats_.skippedBytes;
                continue;
            }
            if (command() == Step::kDisconnect && config_.endAtDisconnect) {
                line.flush();
                break;
            }
        }
    } catch (const LineDown& down) {
        end = down.stopped ? End::kStopped : End::kHangup;
        if (down.stopped) {
            transcript_.note("stopped");
        } else if (!hangupNoted_) {
            noteHangup();
        }
    }
    transcript_.flush();
    writeStats();
    line_ = nullptr;
    return end;
}

void Device::noteHangup() {
    if (config_.onHangup) config_.onHangup();
    transcript_.note("hangup");
    transcript_.flush();
    writeStats();
    hangupNoted_ = true;
}

// A handheld does not see the host close its port: it stays where the protocol
// left it, in the middle of a block if need be, and reads the next host's bytes
// in that state. Only a fresh start (or no next host) ends serve() here.
bool Device::hostGone() {
    noteHangup();
    if (config_.freshStart || !config_.nextHost) return false;
    const int fd = config_.nextHost();
    if (fd < 0) throw LineDown {true};
    line_->attach(fd);
    hangupNoted_ = false;
    if (config_.faults.silentAfter == 0u) line_->goSilent();
    sendNoise();
    return true;
}

void Device::restart() {
    transcript_.note("restarted");
    transcript_.flush();
    writeStats();
}

// A host at the wrong bit rate hears noise where replies should be: bytes, but
// never the ";" that would end a reply. It starts when the host first speaks;
// what the host sent meanwhile is served as usual afterwards.
void Device::sendNoise() {
    const Faults& faults = config_.faults;
    if (faults.noiseBytes == 0 && faults.noiseMs == 0) return;
    line_->peekByte();
    // Its own stream, the same in every session, so the block faults do not move.
    Prng noise(faults.seed ^ 0x6E6F6973655F6F6Eull);
    auto next = [&noise] {
        auto byte = static_cast<std::uint8_t>(noise.below(255));
        return static_cast<std::uint8_t>(byte >= ';' ? byte + 1 : byte);
    };
    for (std::uint64_t i = 0; i < faults.noiseBytes; ++i) line_->writeByte(next());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.noiseMs);
    while (std::chrono::steady_clock::now() < until) {
        line_->writeByte(next());
        line_->pause(std::chrono::milliseconds(1));
    }
    line_->flush();
}

void Device::protocolError(const std::string& what) {
    ++stats_.protocolErrors;
    std::fprintf(stderr, "omnigo-sim: host out of step: %s\n", what.c_str());
}

// Reads one argument up to its terminator. Returns false, leaving the ESC
// unread, when a new command starts inside it. Bytes beyond kMaxArgument are
// read and dropped, and tooLong is set.
bool Device::readField(std::string& out, std::uint8_t terminator, bool& tooLong) {
    out.clear();
    for (;;) {
        std::uint8_t byte = line_->peekByte();
        if (byte == kEsc) {
            stats_.skippedBytes += out.size();
            return false;
        }
        line_->readByte();
        if (byte == terminator) return true;
        if (out.size() < kMaxArgument) {
            out += static_cast<char>(byte);
        } else {
            tooLong = true;
            ++stats_.skippedBytes;
        }
    }
}

struct Device::Command {
    std::string_view code;
    int fields;  // "!"-closed fields after the code; 0 when the handler reads what follows itself
    std::string (Device::*run)(const Fields&);
    Answer answer;
    bool disconnects = false;
};

const Device::Command Device::kCommands[] = {
    {"EBON", 1, &Device::startCommands, Answer::kText},
    {"EBOFF", 1, &Device::stopCommands, Answer::kNone},
    {"CD", 1, &Device::changeDirectory, Answer::kPrompted},
    {"LM", 1, &Device::listDirectory, Answer::kPrompted},
    {"FS", 1, &Device::freeSpace, Answer::kPrompted},
    {"AD", 1, &Device::drives, Answer::kPrompted},
    {"RF", 1, &Device::removeFile, Answer::kPrompted},
    {"MV", 2, &Device::rename, Answer::kPrompted},
    {"CP", 2, &Device::copy, Answer::kPrompted},
    {"MD", 1, &Device::makeDirectory, Answer::kPrompted},
    {"RD", 1, &Device::removeDirectory, Answer::kPrompted},
    {"XF", 0, &Device::transfer, Answer::kNone},
    // One byte: the host reads up to three in one go and closes, and anything
    // it leaves on a pty would greet the next session.
    {"EX", 0, &Device::disconnect, Answer::kText, true},
};

Device::Step Device::command() {
    // The code: capitals after the ESC, read until they name a command; a byte
    // that no code continues with ends it as no command.
    std::string code;
    const Command* cmd = nullptr;
    while (cmd == nullptr) {
        std::uint8_t byte = line_->peekByte();
        if (byte == kEsc) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
        line_->readByte();
        code += static_cast<char>(byte);
        bool prefix = false;
        for (const Command& c : kCommands) {
            if (c.code == code) cmd = &c;
            prefix = prefix || c.code.starts_with(code);
        }
        if (!prefix) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
    }

    if (afterEboff_ && code != "XF") protocolError("EBOFF not followed by XF but by " + code);
    if (!afterEboff_ && code == "XF") protocolError("XF without EBOFF before it");
    if (afterXf_ && code != "EBON") protocolError("transfer not closed by EBON but by " + code);
    afterEboff_ = false;
    afterXf_ = false;

    Fields args;
    bool tooLong = false;
    for (int i = 0; i < cmd->fields; ++i) {
        if (!readField(args[static_cast<std::size_t>(i)], '!', tooLong)) {
            stats_.skippedBytes += 1 + code.size();
            return Step::kDone;
        }
    }
    std::string text = tooLong && cmd->answer == Answer::kPrompted ? "Name too long\n" : (this->*cmd->run)(args);
    if (cmd->answer == Answer::kPrompted) text += prompt();  // after the handler: CD changes it
    if (cmd->answer != Answer::kNone) reply(text);
    return cmd->disconnects ? Step::kDisconnect : Step::kDone;
}

std::string Device::startCommands(const Fields&) { return "OK"; }

std::string Device::stopCommands(const Fields&) {
    afterEboff_ = true;  // no reply: the transfer request follows at once
    return "";
}

std::string Device::disconnect(const Fields&) {
    cwd_ = start_;
    return "";
}

std::string Device::prompt() const { return showPath(cwd_) + ">"; }

void Device::reply(const std::string& text) {
    std::string wire;
    wire.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n' && config_.crlf) wire += '\r';
        // A ";" or NUL from a host file name would end or cut the reply early.
        wire += (c == ';' || c == '\0') ? '?' : c;
    }
    wire += ';';
    line_->write(wire);
}

}  // namespace tidelink::sim
