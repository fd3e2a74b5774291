// The emulated Omnigo handheld: the device's side of every command and of
// both transfers.
//
// A Device serves one host session at a time on a file descriptor:
//
//   tidelink::sim::Config config;
//   config.root = "/tmp/omnigo";           // holds A/, B/, C/ ...
//   tidelink::sim::Device device(config);
//   std::thread t([&] { device.serve(fd); });   // fd: socketpair end, pty master
//
// A handheld does not see the host close its port, so by default the device
// stays where the protocol left it when the host hangs up (end of file, EIO
// from a pty master): Config::nextHost waits for the next host, and serve()
// goes on in the same state, a transfer in the middle of a block included.
// serve() returns when stopFd becomes readable, after the disconnect command
// EX if Config::endAtDisconnect is set, and at a hangup when there is no
// nextHost or Config::freshStart is set; each serve() starts afresh at the
// start-up directory, as a handheld whose transfer program was restarted. The
// device state that matters across serve() calls (counters, the fault
// generator, upload block numbering, the transcript) lives in the Device.
//
// Commands are ESC, a code in capitals and the code's arguments; bytes outside
// a command are skipped, and an ESC always starts a new command. Replies end
// in ";" and hold no other ";". Every reply but EBON's ("OK;") ends with the
// prompt, the current directory followed by ">"; EBOFF has none, XF answers
// in binary, and EX with the single byte ";".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "device_path.h"
#include "faults.h"
#include "line.h"
#include "stats.h"

namespace tidelink::sim {

constexpr std::uint8_t kEsc = 0x1B;         // starts every command
constexpr std::size_t kMaxArgument = 1024;  // longer arguments are read through and refused

struct Config {
    std::string root;        // absolute host folder served as the device's file system
    bool fullNames = false;  // downloads announce "B:\geoworks\document\NOTES.TXT", not "NOTES.TXT"
    bool crlf = false;       // reply lines end in "\r\n" instead of "\n"
    // The device's free space when it starts, shared by its drives; FS reports it less
    // what the served root has grown by since, and uploads must fit in it. -1 asks
    // statvfs of the drive folder instead.
    long long freeSpace = -1;
    unsigned paceBps = 0;  // line rate to pace both directions at; 0 for full speed
    Faults faults;
    std::string transcriptPath;  // empty for none
    std::string statsPath;       // empty for none
    bool endAtDisconnect = false;
    // Called when the host hangs up, before the hangup is noted in the
    // transcript and the stats file, so those mean the line is ready again.
    std::function<void()> onHangup;
    // Waits for the next host after a hangup and returns the fd of its line,
    // or -1 when the device is to stop; unset, serve() returns at a hangup.
    std::function<int()> nextHost;
    bool freshStart = false;  // serve() returns at a hangup: the next session starts afresh
};

class Device {
public:
    enum class End { kHangup, kStopped, kDisconnected };

    explicit Device(Config config);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Serves one host session on fd; see the top of this file.
    End serve(int fd, int stopFd = -1);

    // The transfer program restarted, as the handheld's user would: noted in the
    // transcript; the next serve() starts afresh.
    void restart();

    const Stats& stats() const { return stats_; }
    void writeStats() const;  // to Config::statsPath, replaced atomically

private:
    enum class Step { kDone, kDisconnect };
    using Fields = std::array<std::string, 2>;  // a command's "!"-closed arguments
    struct Command;
    static const Command kCommands[];  // every code the device knows, and how it is served

    Step command();
    bool readField(std::string& out, std::uint8_t terminator, bool& tooLong);
    void reply(const std::string& text);
    std::string prompt() const;
    void protocolError(const std::string& what);
    void noteHangup();
    bool hostGone();
    void sendNoise();

    // One handler per command code; each returns its reply's text, if it has one,
    // without the prompt: the dispatcher adds it for the rows that have one.
    std::string startCommands(const Fields&);
    std::string stopCommands(const Fields&);
    std::string changeDirectory(const Fields& args);
    std::string listDirectory(const Fields&);
    std::string freeSpace(const Fields&);
    std::string drives(const Fields&);
    std::string removeFile(const Fields& args);
    std::string locateName(const std::string& name, Located& found);
    std::string sourceFile(const Fields& args, Located& source);
    std::string rename(const Fields& args);
    std::string copy(const Fields& args);
    std::string makeDirectory(const Fields& args);
    std::string removeDirectory(const Fields& args);
    std::string transfer(const Fields&);
    std::string disconnect(const Fields&);

    void download(const std::string& name);
    void upload(const std::string& name);
    bool sendBody(int fd, std::uint32_t size);
    void sendBlock(const std::uint8_t* data, std::size_t n);
    std::uint8_t expectFromHost();
    bool receiveBody(int fd, std::uint32_t size, std::string& failure);
    void damageReceived(std::uint8_t* chunk, std::size_t n, std::uint16_t& crc);
    std::optional<unsigned long long> bytesFree(char drive) const;
    void storeFailed(const std::string& name, const std::string& why);

    Config config_;
    DevicePath start_;
    Stats stats_;
    Prng prng_;
    Transcript transcript_;
    unsigned long long startUsage_ = 0;  // bytes in the served root's files at start
    std::uint64_t uploadBlock_ = 1;      // number of the next upload block, over the whole run
    std::set<std::uint64_t> rejectedOnce_;

    // One session.
    Line* line_ = nullptr;
    DevicePath cwd_;
    bool afterEboff_ = false;   // EBOFF seen, XF due next
    bool afterXf_ = false;      // transfer over, EBON due next
    bool hangupNoted_ = false;  // the host's hangup is in the transcript and the stats
};

}  // namespace tidelink::sim
