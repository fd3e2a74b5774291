// tidelink_bench: how close get and put come to the line's limit, and what the
// host spends per byte.
//
//   tidelink_bench                 paced and unpaced runs, table to bench-results.md
//   tidelink_bench --full          also 1 MiB at 19,200 bit/s (about 9 minutes a run)
//   tidelink_bench --smoke         a few seconds: transfers complete and files match
//
// Every run is a whole tidelink session against omnigo-sim on a pty: start-up,
// one get or put typed on the console, quit. Paced runs put a line model of the
// given bit rate between the two (paced_line.h) and compare the transfer's time
// with the least time its bytes can take on that line. Unpaced runs connect
// tidelink straight to the emulator's pty and measure throughput, the host's
// CPU time and its peak memory, from wait4() on the tidelink process.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paced_line.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/wire.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using testkit::Clock;
using testkit::Exit;
using testkit::Process;
using testkit::readFile;
using testkit::writeFile;

constexpr std::size_t kChunk = 1024;                       // data bytes per block
constexpr const char* kDocuments = "B/geoworks/document";  // the host's start-up directory
constexpr std::chrono::milliseconds kStartDeadline {10'000};
constexpr std::size_t kFloorBytes = 256 * 1024;  // per measurement of one byte per call

// ---- Cases -----------------------------------------------------------------------

enum class Way { kGet, kPut };
enum class Content { kText, kBinary };

struct Case {
    Way way;
    Content content;
    std::size_t size;
    unsigned rate;  // 0: unpaced
};

const char* wayName(Way w) { return w == Way::kGet ? "get" : "put"; }
const char* contentName(Content c) { return c == Content::kText ? "text" : "binary"; }

std::string sizeName(std::size_t size) {
    if (size >= (1u << 20) && size % (1u << 20) == 0) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

std::string fileName(const Case& c) {
    return std::string(c.content == Content::kText ? "t" : "b") + std::to_string(c.size) +
           (c.content == Content::kText ? ".txt" : ".bin");
}

// Text: words and line ends, never a byte that needs the escape. Binary: every
// byte value, about 3 in 256 of them escaped on the line.
std::vector<std::uint8_t> makeContent(Content content, std::size_t size) {
    tidelink::sim::Prng random(0x9E3779B97F4A7C15ull ^ size);
    auto next = [&random] { return random.next(); };
    std::vector<std::uint8_t> data;
    data.reserve(size);
    if (content == Content::kBinary) {
        while (data.size() < size) data.push_back(static_cast<std::uint8_t>(next()));
        return data;
    }
    static const char* const kWords[] = {"tide", "link", "Omnigo", "serial", "line", "block",    "the", "of",
                                         "a",    "file", "and",    "CRC",    "byte", "handheld", "to"};
    std::size_t column = 0;
    while (data.size() < size) {
        const std::string_view word = kWords[next() % std::size(kWords)];
        if (column + word.size() > 70) {
            data.push_back('\n');
            column = 0;
            continue;
        }
        if (column > 0) data.push_back(' ');
        data.insert(data.end(), word.begin(), word.end());
        column += word.size() + 1;
    }
    data.resize(size);
    return data;
}

// ---- The bytes a transfer puts on the line -----------------------------------------

struct LineBytes {
    std::uint64_t host;    // host to device
    std::uint64_t device;  // device to host, without the text of its replies
};

// From the ESC of EBOFF to the reply to the CD that refreshes the prompt, with
// a name of nameLength bytes going out and coming back, and no block rejected.
LineBytes expectedLineBytes(Way way, const std::vector<std::uint8_t>& data, std::uint64_t nameLength) {
    const std::uint64_t size = data.size();
    const std::uint64_t blocks = (size + kChunk - 1) / kChunk;
    const std::uint64_t escaped = static_cast<std::uint64_t>(
        std::count_if(data.begin(), data.end(), [](std::uint8_t b) { return b >= 0x01 && b <= 0x03; }));
    // Start byte, end byte and CRC word around each block's data.
    const std::uint64_t blockBytes = 4 * blocks + size + escaped;
    const std::uint64_t request = 7 + 4 + nameLength + 1;  // ESC "EBOFF!", ESC "XF" dir, name 0x00
    const std::uint64_t closing = 6 + 4;                   // ESC "EBON!", ESC "CD!"
    if (way == Way::kGet) {
        // Host: request, accept of the announcement, a verdict per block, end answer.
        // Device: first byte, announcement, ignored byte, name and 0x00, size,
        // blocks, end-of-transfer word, the byte that says no more files follow.
        return {request + 1 + blocks + 1 + closing, 3 + nameLength + 1 + 4 + blockBytes + 2 + 1};
    }
    // Host: request, size, blocks, end word. Device: go-ahead, verdicts, end answer.
    return {request + 4 + blockBytes + 2 + closing, 1 + blocks + 1};
}

// ---- Child processes -----------------------------------------------------------------

std::string tailOf(const std::string& text, std::size_t n = 400) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The process's peak resident set so far, from /proc: VmHWM belongs to the
// program's own image. (ru_maxrss will not do for a child: the kernel carries
// the high-water mark of the forking parent's memory across exec.) -1 if unknown.
long peakRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string row; std::getline(status, row);) {
        if (row.rfind("VmHWM:", 0) == 0) return std::atol(row.c_str() + 6);
    }
    return -1;
}

// The process's read(2) and write(2) calls so far (and their kin: readv, pread and
// the like), from /proc/PID/io. They count the line's, the console's and the local
// file's alike; the local file's are one per 4 KiB and the console's one per mark.
struct Calls {
    double reads = -1, writes = -1;  // -1: unknown
};

Calls callsOf(pid_t pid) {
    Calls calls;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string row; std::getline(io, row);) {
        if (row.rfind("syscr:", 0) == 0) calls.reads = std::atof(row.c_str() + 6);
        if (row.rfind("syscw:", 0) == 0) calls.writes = std::atof(row.c_str() + 6);
    }
    return calls;
}

// ---- One session -----------------------------------------------------------------------

struct Paths {
    std::string tidelink;
    std::string sim;
    fs::path work;
    bool trace = false;  // tidelink with --trace into the run's folder
    // What tidelink is told the unpaced pty runs at: a pty ignores it, but the first
    // contact's quiet window follows it.
    unsigned unpacedRate = 115200;
};

struct Run {
    bool ok = false;
    std::string error;
    double consoleNs = 0;      // command line written to the next prompt printed
    LineReport line;           // paced runs
    double hostCpuNs = 0;      // tidelink, user and system, whole session
    long hostRssKiB = 0;       // tidelink's peak resident set, once the command is done
    double firstPromptNs = 0;  // tidelink started to its first prompt shown
    Calls calls;               // tidelink's read and write calls, once the command is done
    double simCpuNs = 0;
};

// Why a transfer that ended well does not count: the file did not arrive intact, or the
// emulator complained; empty when it counts.
std::string arrivalFault(const fs::path& path, const std::vector<std::uint8_t>& data, const std::string& console,
                         const std::string& simErr) {
    const std::string arrived = readFile(path);
    if (arrived.size() != data.size() || std::memcmp(arrived.data(), data.data(), data.size()) != 0) {
        return "the file did not arrive intact (" + std::to_string(arrived.size()) + " of " +
               std::to_string(data.size()) + " bytes); console: " + tailOf(console);
    }
    if (!simErr.empty()) return "omnigo-sim complained: " + tailOf(simErr);
    return {};
}

// Drives a started tidelink: its first prompt, `command` and the prompt after it, then
// quit. What it took goes into `run`; returns how it ended.
Exit driveSession(Process& tl, Clock::time_point started, const std::string& command, double expectedNs, Run& run) {
    // The console ends in a prompt, and beyond `from`.
    auto atPrompt = [](std::size_t from) {
        return [from](std::string_view console) { return console.size() >= from + 2 && console.ends_with("> "); };
    };
    bool good = tl.waitUntilOutput(atPrompt(0), kStartDeadline);
    run.firstPromptNs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
    if (!good) run.error = "no first prompt";
    if (good && !command.empty()) {
        const std::size_t mark = tl.out().size();
        const auto t0 = Clock::now();
        good = tl.write(command + "\n");
        const auto deadline =
            std::chrono::seconds(30) + std::chrono::nanoseconds(static_cast<long long>(3 * expectedNs));
        good =
            good && tl.waitUntilOutput(atPrompt(mark), std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
        run.consoleNs =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        if (!good) run.error = "no prompt after '" + command + "'";
    }
    run.hostRssKiB = peakRssKiB(tl.pid());
    run.calls = callsOf(tl.pid());
    tl.write("quit\n");
    tl.closeInput();
    const Exit exit = tl.wait(kStartDeadline);
    run.hostCpuNs = exit.cpuSeconds * 1e9;
    return exit;
}

// One tidelink session: start-up, `command` (none for an idle session), quit.
Run runSession(const Paths& paths, const std::string& label, const Case& c, const std::string& command,
               const std::vector<std::uint8_t>& data, double expectedNs) {
    Run run;
    const fs::path dir = paths.work / label;
    const fs::path root = dir / "root";
    const fs::path host = dir / "host";
    std::error_code ec;
    fs::create_directories(root / kDocuments, ec);
    fs::create_directories(host, ec);
    const std::string name = fileName(c);
    if (!data.empty()) {
        std::ofstream((c.way == Way::kGet ? root / kDocuments : host) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    std::optional<Process> sim, tl;
    auto fail = [&](std::string why) {
        // A failed run's folder stays for a look; what the programs said goes with it.
        if (tl) writeFile(dir / "tidelink.err", tl->err());
        if (sim) writeFile(dir / "sim.err", sim->err());
        run.ok = false;
        run.error = std::move(why);
        return run;
    };

    try {
        sim.emplace(Process::Options {
            .argv = {paths.sim, "--root", root.string(), "--once"}, .cwd = dir, .stdinPath = "/dev/null"});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The emulator prints its pty's path once the pty is ready.
    const std::optional<std::string> simPort = sim->firstLine(kStartDeadline);
    std::string port = simPort.value_or("");

    std::optional<PacedLine> line;
    bool lineReady = simPort.has_value();
    if (lineReady && c.rate != 0) {
        line.emplace(c.rate);
        lineReady = line->ok() && line->connect(port);
        if (lineReady)
            port = line->hostPath();
        else
            run.error = "line model: " + line->error();
    }

    Exit exit;
    Clock::time_point started;
    if (lineReady) {
        const std::string rate = std::to_string(c.rate != 0 ? c.rate : paths.unpacedRate);
        try {
            std::vector<std::string> argv = {paths.tidelink, port, rate};
            if (paths.trace) argv.insert(argv.begin() + 1, {"--trace", (dir / "trace.txt").string()});
            started = Clock::now();
            tl.emplace(Process::Options {.argv = argv, .cwd = host});
        } catch (const std::exception& e) {
            run.error = e.what();
        }
    }
    if (tl) exit = driveSession(*tl, started, command, expectedNs, run);
    if (line) run.line = line->stop();
    line.reset();  // the emulator now sees its host hang up and ends (--once)

    const Exit simExit = sim->wait(kStartDeadline);
    if (!simExit.ended && run.error.empty()) run.error = "omnigo-sim did not end";
    run.simCpuNs = simExit.cpuSeconds * 1e9;

    const std::string console = tl ? tl->out() : "";
    if (!run.error.empty()) {
        return fail(run.error + "; console: " + tailOf(console) + "; tidelink stderr: " + tailOf(tl ? tl->err() : "") +
                    "; omnigo-sim stderr: " + tailOf(sim->err()));
    }
    if (!exit.ended || exit.status != 0) {
        return fail("tidelink did not end with status 0; stderr: " + tailOf(tl->err()));
    }
    if (!command.empty()) {
        const fs::path arrived = c.way == Way::kGet ? host / name : root / kDocuments / name;
        if (const std::string why = arrivalFault(arrived, data, console, sim->err()); !why.empty()) return fail(why);
    }
    run.ok = true;
    return run;
}

// ---- Measurements ----------------------------------------------------------------------

struct Result {
    Case c;
    bool ok = false;
    std::string error;
    LineBytes expected {};
    std::vector<Run> runs;
    Run run;                       // the median run by time
    double floorNs = 0;            // paced: pty round trip measured just before
    ByteCallCost byteCall {0, 0};  // unpaced: one byte per call, measured before each run
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double bitTimeNs(unsigned rate) { return 10.0 * 1e9 / rate; }

// Runs the case `repeats` times. byteCall: unpaced, measure the floor of one byte per
// call before each run as well, so that it sees the machine as the run does.
Result measure(const Paths& paths, const Case& c, int repeats, int& serial, bool byteCall = false) {
    Result r;
    r.c = c;
    const std::vector<std::uint8_t> data = makeContent(c.content, c.size);
    const std::string name = fileName(c);
    r.expected = expectedLineBytes(c.way, data, name.size());
    const std::string command = c.way == Way::kGet ? "get " + name : "put " + name;
    const double expectedNs =
        static_cast<double>(r.expected.host + r.expected.device) * bitTimeNs(c.rate != 0 ? c.rate : 921600);
    if (c.rate != 0) r.floorNs = ptyRoundTripNs(200);
    std::vector<double> reads, writes;
    for (int i = 0; i < repeats; ++i) {
        if (byteCall) {
            const ByteCallCost floor = ptyByteCallNs(kFloorBytes);
            if (floor.readNs < 0 || floor.writeNs < 0) {
                r.error = "cannot time one byte per call on a pty";
                return r;
            }
            reads.push_back(floor.readNs);
            writes.push_back(floor.writeNs);
        }
        const std::string label = std::to_string(++serial) + "-" + wayName(c.way) + "-" + name +
                                  (c.rate != 0 ? "-" + std::to_string(c.rate) : "-unpaced");
        Run run = runSession(paths, label, c, command, data, expectedNs);
        if (run.ok && c.rate != 0) {
            const LineReport& l = run.line;
            if (!l.closed) {
                run.ok = false;
                run.error = "the line model did not see the transfer end";
            } else if (l.hostBytes != r.expected.host || l.deviceBytes - l.replyBytes != r.expected.device) {
                run.ok = false;
                run.error = "the line carried " + std::to_string(l.hostBytes) + " + " +
                            std::to_string(l.deviceBytes - l.replyBytes) + " bytes (without reply text), expected " +
                            std::to_string(r.expected.host) + " + " + std::to_string(r.expected.device);
            }
        }
        if (!run.ok) {
            r.error = run.error;
            return r;
        }
        std::error_code ec;
        fs::remove_all(paths.work / label, ec);
        r.runs.push_back(run);
    }
    std::vector<Run> sorted = r.runs;
    std::sort(sorted.begin(), sorted.end(), [](const Run& a, const Run& b) { return a.consoleNs < b.consoleNs; });
    r.run = sorted[sorted.size() / 2];
    r.byteCall = {median(reads), median(writes)};
    r.ok = true;
    return r;
}

// ---- Output ----------------------------------------------------------------------------

__attribute__((format(printf, 1, 2))) std::string textf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

std::string caseName(const Case& c) {
    return textf("%s %-6s %7s", wayName(c.way), contentName(c.content), sizeName(c.size).c_str());
}

std::string withCommas(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

double limitNs(const Result& r) {
    return static_cast<double>(r.run.line.hostBytes + r.run.line.deviceBytes) * bitTimeNs(r.c.rate);
}

// The paced run's time, split into the line's limit and what came on top.
struct Paced {
    double limitNs;
    double ratio;
    double hostMedianUs, deviceMedianUs;  // one turnaround
    double hostPct, devicePct, otherPct;  // all turnarounds of a side, the rest; in % of the limit
};

double sum(const std::vector<double>& v) {
    double total = 0;
    for (double x : v) total += x;
    return total;
}

Paced pacedFigures(const Result& r) {
    const LineReport& l = r.run.line;
    const double limit = limitNs(r);
    const double host = sum(l.hostTurns), device = sum(l.deviceTurns);
    return {limit,
            l.elapsedNs / limit,
            median(l.hostTurns) / 1e3,
            median(l.deviceTurns) / 1e3,
            100 * host / limit,
            100 * device / limit,
            100 * (l.elapsedNs - limit - host - device) / limit};
}

// What every run reports beside its own figures: the start, the calls per block in each
// direction (host to device: writes; device to host: reads) and the host's CPU per byte
// of the file, each less an idle session's.
struct Common {
    double firstPromptMs;
    double writesPerBlock, readsPerBlock;
    double cpuNsPerPayloadByte;
};

struct Idle {
    double cpuNs = 0;
    Calls calls {0, 0};
    long rssKiB = 0;
};

Common commonFigures(const Result& r, const Idle& idle) {
    std::vector<double> prompt, cpu, reads, writes;
    for (const Run& run : r.runs) {
        prompt.push_back(run.firstPromptNs / 1e6);
        cpu.push_back(run.hostCpuNs);
        reads.push_back(run.calls.reads);
        writes.push_back(run.calls.writes);
    }
    const double blocks = std::max(1.0, std::ceil(static_cast<double>(r.c.size) / kChunk));
    return {median(prompt), (median(writes) - idle.calls.writes) / blocks, (median(reads) - idle.calls.reads) / blocks,
            std::max(0.0, median(cpu) - idle.cpuNs) / static_cast<double>(std::max<std::size_t>(1, r.c.size))};
}

std::string commonText(const Result& r, const Idle& idle) {
    const Common c = commonFigures(r, idle);
    return textf("first prompt %.1f ms, per block %.1f writes and %.1f reads, host CPU %.3f us per payload byte",
                 c.firstPromptMs, c.writesPerBlock, c.readsPerBlock, c.cpuNsPerPayloadByte / 1e3);
}

// The ratio a host that spent nothing of its own would reach on this pty: the limit,
// and every turnaround at one bare pty round trip.
double floorRatio(const Result& r) {
    const LineReport& l = r.run.line;
    return 1 + static_cast<double>(l.hostTurns.size() + l.deviceTurns.size()) * r.floorNs / limitNs(r);
}

std::string pacedLine(const Result& r) {
    const LineReport& l = r.run.line;
    const Paced p = pacedFigures(r);
    return textf(
        "%s @ %6u bit/s: %s line bytes, limit %.3f s, elapsed %.3f s, ratio %.4f "
        "= 1 + host turnarounds %.2f%% (%zu, median %.0f us) + device %.2f%% (%zu, median %.0f us) "
        "+ other %.2f%% (late %.2f%%, stall %.2f%%); pty round trip %.0f us, floor %.4f",
        caseName(r.c).c_str(), r.c.rate, withCommas(l.hostBytes + l.deviceBytes).c_str(), p.limitNs / 1e9,
        l.elapsedNs / 1e9, p.ratio, p.hostPct, l.hostTurns.size(), p.hostMedianUs, p.devicePct, l.deviceTurns.size(),
        p.deviceMedianUs, p.otherPct, 100 * l.lateNs / p.limitNs, 100 * l.stallNs / p.limitNs, r.floorNs / 1e3,
        floorRatio(r));
}

struct Unpaced {
    double throughput;  // file bytes per second
    double cpuNs;       // host CPU of the transfer, the idle session's taken off
    double nsPerByte;   // that per byte on the line
    double floorNs;     // per byte on the line, were each byte one bare read or write
    double spreadPct;   // slowest against fastest repeat
    double simCpuNs;    // the emulator's, whole session
};

// What the host spends besides the idle session, and the floor for the same bytes:
// tidelink writes the host's bytes and reads the device's, each byte its own call.
Unpaced unpacedFigures(const Result& r, double idleCpuNs) {
    const ByteCallCost& floor = r.byteCall;
    std::vector<double> cpu, times, sim;
    for (const Run& run : r.runs) {
        cpu.push_back(run.hostCpuNs);
        times.push_back(run.consoleNs);
        sim.push_back(run.simCpuNs);
    }
    const double hostCpu = std::max(0.0, median(cpu) - idleCpuNs);
    const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
    const double lineBytes = static_cast<double>(r.expected.host + r.expected.device);
    const double floorNs =
        (static_cast<double>(r.expected.host) * floor.writeNs + static_cast<double>(r.expected.device) * floor.readNs) /
        lineBytes;
    return {static_cast<double>(r.c.size) / (r.run.consoleNs / 1e9),
            hostCpu,
            hostCpu / lineBytes,
            floorNs,
            100.0 * (*slowest / *fastest - 1),
            median(sim)};
}

std::string unpacedLine(const Result& r, double idleCpuNs) {
    const Unpaced u = unpacedFigures(r, idleCpuNs);
    long rss = 0;
    for (const Run& run : r.runs) rss = std::max(rss, run.hostRssKiB);
    return textf(
        "%s unpaced: %.0f KiB/s (spread %.0f%%), host CPU %.1f ms (%.0f ns per line byte, %.2f times the "
        "%.0f ns of one byte per call), peak RSS %ld KiB",
        caseName(r.c).c_str(), u.throughput / 1024, u.spreadPct, u.cpuNs / 1e6, u.nsPerByte, u.nsPerByte / u.floorNs,
        u.floorNs, rss);
}

std::string machine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string row; std::getline(cpuinfo, row);) {
        if (row.rfind("model name", 0) == 0) {
            model = row.substr(row.find(':') + 2);
            break;
        }
    }
    utsname u {};
    uname(&u);
    return textf("%s, %ld CPUs (nproc), Linux %s %s", model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release,
                 u.machine);
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    return textf("%.2f %.2f %.2f", load[0], load[1], load[2]);
}

// ---- Main ------------------------------------------------------------------------------

struct Options {
    bool help = false;
    bool smoke = false;
    bool full = false;
    bool paced = true;
    bool unpaced = true;
    int repeats = 3;
    std::string out = "bench-results.md";
    bool keep = false;
    bool trace = false;
    std::vector<unsigned> rates {19200, 115200, 921600};
    std::vector<std::string> only;  // each must name the case's way, content or size
    Paths paths {TIDELINK_BIN, OMNIGO_SIM_BIN, {}};
};

constexpr const char* kUsage =
    "usage: tidelink_bench [options]\n"
    "  (none)          paced runs at 19,200, 115,200 and 921,600 bit/s (1 MiB only at the two\n"
    "                  faster rates) and unpaced runs; the table goes to bench-results.md\n"
    "  --full          paced 1 MiB at 19,200 bit/s as well (about 9 minutes a run)\n"
    "  --smoke         one small get and put, unpaced and paced at 921,600 bit/s; checks that\n"
    "                  they complete and the files arrive intact, measures nothing\n"
    "  --paced-only, --unpaced-only\n"
    "  --rates LIST    paced bit rates, e.g. 921600,115200 (default 19200,115200,921600)\n"
    "  --only LIST     only the cases that match every word, e.g. put,binary,1MiB\n"
    "  --repeat N      unpaced runs per case, the median reported (default 3)\n"
    "  --out FILE      where the Markdown table goes ('-' for nowhere)\n"
    "  --tidelink PATH, --sim PATH   the programs (default: this build's)\n"
    "  --work DIR      scratch folder (default: a new one under /tmp, removed after)\n"
    "  --keep          keep the scratch folder\n"
    "  --trace         run tidelink with --trace FILE\n"
    "  --unpaced-rate N  the rate tidelink is given on the unpaced pty (default 115200)\n";

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--smoke")
            o.smoke = true;
        else if (a == "--full")
            o.full = true;
        else if (a == "--paced-only")
            o.unpaced = false;
        else if (a == "--unpaced-only")
            o.paced = false;
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--trace")
            o.paths.trace = true;
        else if (a == "--unpaced-rate" && (v = value()) != nullptr)
            o.paths.unpacedRate = static_cast<unsigned>(std::max(1, std::atoi(v)));
        else if (a == "--repeat" && (v = value()) != nullptr)
            o.repeats = std::max(1, std::atoi(v));
        else if (a == "--out" && (v = value()) != nullptr)
            o.out = v;
        else if (a == "--only" && (v = value()) != nullptr) {
            for (std::string rest = v; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                o.only.push_back(rest.substr(0, comma));
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
        } else if (a == "--rates" && (v = value()) != nullptr) {
            o.rates.clear();
            for (const char* p = v; *p != '\0';) {
                char* end = nullptr;
                const unsigned long rate = std::strtoul(p, &end, 10);
                if (end == p || rate == 0 || rate > 10'000'000 || (*end != ',' && *end != '\0')) return false;
                o.rates.push_back(static_cast<unsigned>(rate));
                p = *end == ',' ? end + 1 : end;
            }
        } else if (a == "--tidelink" && (v = value()) != nullptr)
            o.paths.tidelink = v;
        else if (a == "--sim" && (v = value()) != nullptr)
            o.paths.sim = v;
        else if (a == "--work" && (v = value()) != nullptr)
            o.paths.work = v;
        else
            return false;
    }
    return o.paced || o.unpaced;
}

int smoke(const Options& o) {
    int serial = 0, failures = 0;
    for (unsigned rate : {0u, 921600u}) {
        for (Way way : {Way::kGet, Way::kPut}) {
            // Five blocks, the last one short, and escaped bytes in them.
            const Case c {way, Content::kBinary, 4 * kChunk + 100, rate};
            const Result r = measure(o.paths, c, 1, serial);
            const std::string what = caseName(c) + (rate != 0 ? " paced at 921600 bit/s" : " unpaced");
            if (r.ok) {
                std::printf("ok    %s\n", what.c_str());
            } else {
                ++failures;
                std::printf("FAIL  %s: %s\n", what.c_str(), r.error.c_str());
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

bool selected(const Options& o, const Case& c) {
    std::string size = sizeName(c.size);
    size.erase(std::remove(size.begin(), size.end(), ' '), size.end());
    for (const std::string& word : o.only) {
        if (word != wayName(c.way) && word != contentName(c.content) && word != size) return false;
    }
    return true;
}

// The cases the options ask for: every way, content and size unpaced, and paced at
// each rate (the biggest size only at the faster rates unless --full asks for all).
void selectCases(const Options& o, std::vector<Case>& paced, std::vector<Case>& unpaced) {
    const std::size_t sizes[] = {1024, 64 * 1024, 1024 * 1024};
    for (Way way : {Way::kGet, Way::kPut}) {
        for (Content content : {Content::kText, Content::kBinary}) {
            for (std::size_t size : sizes)
                if (selected(o, {way, content, size, 0})) unpaced.push_back({way, content, size, 0});
        }
    }
    for (const Case& c : unpaced) {
        for (unsigned rate : o.rates)
            if (c.size < sizes[2] || rate >= 115200 || o.full) paced.push_back({c.way, c.content, c.size, rate});
    }
}

// The session around a transfer costs the same whatever it moves: measured alone, to
// be taken off. False when an idle session fails.
bool measureIdle(const Options& o, int& serial, Idle& idle) {
    std::vector<double> cpu, reads, writes;
    for (int i = 0; i < o.repeats; ++i) {
        const Case c {Way::kGet, Content::kBinary, 0, 0};
        Run run = runSession(o.paths, std::to_string(++serial) + "-idle", c, "", {}, 0);
        if (!run.ok) {
            std::printf("FAIL idle session: %s\n", run.error.c_str());
            return false;
        }
        cpu.push_back(run.hostCpuNs);
        reads.push_back(run.calls.reads);
        writes.push_back(run.calls.writes);
        idle.rssKiB = std::max(idle.rssKiB, run.hostRssKiB);
        std::error_code ec;
        fs::remove_all(o.paths.work / (std::to_string(serial) + "-idle"), ec);
    }
    idle = {median(cpu), {median(reads), median(writes)}, idle.rssKiB};
    return true;
}

// The report's table of the paced runs, with what its columns mean.
std::string pacedTable(const std::vector<Result>& pacedResults, const Idle& idle) {
    std::string md;
    md +=
        "Paced line (both directions at the bit rate, 10 bits a byte). Limit: every byte of the "
        "transfer, from EBOFF to the prompt refresh after EBON, one after the other.\n\n";
    md +=
        "| transfer | content | size | bit/s | line bytes (host + device) | limit s | elapsed s | ratio | "
        "host turnarounds: n, median us, share | device turnarounds: n, median us, share | other | "
        "pty round trip us | floor | first prompt ms | writes, reads per block | host CPU us per payload byte |\n";
    md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Result& r : pacedResults) {
        const LineReport& l = r.run.line;
        const Paced p = pacedFigures(r);
        const Common cm = commonFigures(r, idle);
        md += textf(
            "| %s | %s | %s | %u | %s + %s | %.3f | %.3f | %.4f | %zu, %.0f, %.2f%% | %zu, %.0f, %.2f%% | "
            "%.2f%% | %.0f | %.4f | %.1f | %.1f, %.1f | %.3f |\n",
            wayName(r.c.way), contentName(r.c.content), sizeName(r.c.size).c_str(), r.c.rate,
            withCommas(l.hostBytes).c_str(), withCommas(l.deviceBytes).c_str(), p.limitNs / 1e9, l.elapsedNs / 1e9,
            p.ratio, l.hostTurns.size(), p.hostMedianUs, p.hostPct, l.deviceTurns.size(), p.deviceMedianUs, p.devicePct,
            p.otherPct, r.floorNs / 1e3, floorRatio(r), cm.firstPromptMs, cm.writesPerBlock, cm.readsPerBlock,
            cm.cpuNsPerPayloadByte / 1e3);
    }
    md +=
        "\nA turnaround is timed at the line model: from the last byte of one side handed over to the first "
        "byte of the other arriving, so it includes two pty hops; \"pty round trip\" is the median of 200 "
        "round trips to an echoing thread just before the run. \"Other\" is the line model's own lateness and "
        "any stall of a sender in mid-stream.\n\n";
    return md;
}

// The report's table of the unpaced runs, with what its columns mean.
std::string unpacedTable(const std::vector<Result>& unpacedResults, const Idle& idle, int repeats) {
    const double idleCpuNs = idle.cpuNs;
    const long idleRss = idle.rssKiB;
    std::string md;
    md += textf(
        "Unpaced (tidelink straight on the emulator's pty), median of %d runs. Host CPU is tidelink's "
        "user + system time from wait4(), less an idle session's %.2f ms (start-up and quit). Peak RSS is "
        "VmHWM of tidelink once the transfer is done; an idle session's is %ld KiB. \"One byte per call\" "
        "is the floor of a design that makes a system call per byte, for the transfer's bytes: the CPU time "
        "of a loop that does nothing but read one byte per read(2), or write one per write(2), on a raw pty "
        "slave (tidelink's end of the emulator's pty), the host's bytes at the write's cost and the device's "
        "at the read's, measured before each run; \"times the floor\" is ns per line byte over it.\n\n",
        repeats, idleCpuNs / 1e6, idleRss);
    md +=
        "| transfer | content | size | KiB/s of file data | spread | line bytes | host CPU ms | "
        "host CPU ms per MiB | ns per line byte | one byte per call, ns | times the floor | peak RSS KiB | "
        "omnigo-sim CPU ms | first prompt ms | writes, reads per block | host CPU us per payload byte |\n";
    md += "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Result& r : unpacedResults) {
        const Unpaced u = unpacedFigures(r, idleCpuNs);
        long rss = 0;
        for (const Run& run : r.runs) rss = std::max(rss, run.hostRssKiB);
        const Common cm = commonFigures(r, idle);
        md += textf(
            "| %s | %s | %s | %.0f | %.0f%% | %s | %.1f | %.0f | %.0f | %.0f | %.2f | %ld | %.1f | %.1f | %.1f, %.1f | "
            "%.3f |\n",
            wayName(r.c.way), contentName(r.c.content), sizeName(r.c.size).c_str(), u.throughput / 1024, u.spreadPct,
            withCommas(r.expected.host + r.expected.device).c_str(), u.cpuNs / 1e6,
            u.cpuNs / 1e6 / (static_cast<double>(r.c.size) / (1 << 20)), u.nsPerByte, u.floorNs,
            u.nsPerByte / u.floorNs, rss, u.simCpuNs / 1e6, cm.firstPromptMs, cm.writesPerBlock, cm.readsPerBlock,
            cm.cpuNsPerPayloadByte / 1e3);
    }
    return md;
}

int benchmark(const Options& o, const std::string& commandLine) {
    const std::string started = loadAverage();
    std::vector<Case> paced, unpaced;
    selectCases(o, paced, unpaced);

    int serial = 0, failures = 0;
    std::vector<Result> pacedResults, unpacedResults;
    Idle idle;
    if (!measureIdle(o, serial, idle)) return 1;
    const double idleCpuNs = idle.cpuNs;
    const long idleRss = idle.rssKiB;
    std::printf("idle session (start-up and quit): host CPU %.2f ms, %.0f reads and %.0f writes, peak RSS %ld KiB\n",
                idleCpuNs / 1e6, idle.calls.reads, idle.calls.writes, idleRss);
    if (o.paced) {
        for (const Case& c : paced) {
            Result r = measure(o.paths, c, 1, serial);
            if (r.ok)
                std::printf("%s; %s\n", pacedLine(r).c_str(), commonText(r, idle).c_str());
            else
                std::printf("FAIL %s @ %u: %s\n", caseName(c).c_str(), c.rate, r.error.c_str()), ++failures;
            std::fflush(stdout);
            if (r.ok) pacedResults.push_back(r);
        }
    }
    if (o.unpaced) {
        for (const Case& c : unpaced) {
            Result r = measure(o.paths, c, o.repeats, serial, true);
            if (r.ok)
                std::printf("%s; %s\n", unpacedLine(r, idleCpuNs).c_str(), commonText(r, idle).c_str());
            else
                std::printf("FAIL %s unpaced: %s\n", caseName(c).c_str(), r.error.c_str()), ++failures;
            std::fflush(stdout);
            if (r.ok) unpacedResults.push_back(r);
        }
    }

    // The Markdown report.
    std::string md;
    char day[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M", std::localtime(&now));
    md += std::string("Measured ") + day + " on " + machine() + "; load average " + started + " at the start, " +
          loadAverage() + " at the end.\n";
    md += "Command: `" + commandLine + "`\n\n";
    if (!pacedResults.empty()) md += pacedTable(pacedResults, idle);
    if (!unpacedResults.empty()) md += unpacedTable(unpacedResults, idle, o.repeats);
    std::printf("\n%s", md.c_str());
    if (o.out != "-") {
        std::ofstream f(o.out);
        f << md;
        if (!f)
            std::printf("cannot write %s\n", o.out.c_str()), ++failures;
        else
            std::printf("\n(written to %s)\n", o.out.c_str());
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    std::optional<testkit::ScratchDir> scratch;
    if (o.paths.work.empty()) {
        try {
            scratch.emplace();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tidelink_bench: %s\n", e.what());
            return 1;
        }
        o.paths.work = scratch->path();
    } else {
        std::error_code ec;
        fs::create_directories(o.paths.work, ec);
    }
    o.paths.work = fs::absolute(o.paths.work);

    std::string commandLine = "tidelink_bench";
    for (int i = 1; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    const int status = o.smoke ? smoke(o) : benchmark(o, commandLine);
    // A failed run leaves its folder behind for a look; the rest goes.
    if (!scratch || o.keep || status != 0) {
        if (scratch) scratch->keep();
        std::printf("scratch folder: %s\n", o.paths.work.c_str());
    }
    return status;
}
