// tidelink_soak: many complete downloads and uploads through omnigo-sim on a noisy
// line, each result compared byte for byte with its source.
//
// A run is one omnigo-sim with one fault mix, one seed and one line pace. It serves a
// set of sample files (empty, one byte, all 256 byte values, CR LF text, 0x1A, runs of
// the escaped values 0x01-0x03, random data, about 100 KB and more); tidelink fetches
// half of them one by one, the other half with one wildcard request (several files
// announced for one request), and uploads every one of them. Each transfer is a
// session of its own, so a session that dies costs only its own transfer and every
// message can be laid at its door.
//
// A transfer's outcome is one of:
//   intact   the file under its final name equals its source;
//   damaged  a file under the final name differs from its source, or the file is
//            missing and nothing said so: the outcome the program must never have;
//   failed   no file under the final name, and tidelink said why (standard error,
//            or "Could not get/put file.");
//   hung     tidelink was still running at its deadline and was killed.
// Faults go both ways. The device damages blocks it sends (a data bit, the CRC word,
// or damage that only the CRC's high byte shows), puts stray bytes before them, and
// damages upload blocks as it receives them (the same kinds) or rejects good ones,
// so the host's resend path meets real damage. No byte is ever dropped or doubled:
// the protocol has no time-outs, so a lost byte is a hang by design.
//
// On top of that the figures must agree with each other: every corrupted block the
// device sent shows as exactly one "x" in a download, every upload block the device
// rejected as exactly one "x" in an upload, the device rejected exactly the blocks it
// damaged on arrival or chose to reject, each file shows one "#" per block, and the
// device saw no step out of order (stray bytes answered one reject each). No
// temporary file may be left on either side.
//
// The exit status is 0 when no transfer was damaged or hung and every check held.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/stats.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Exit;
using testkit::kDeadline;
using testkit::Process;
using testkit::readFile;
using testkit::writeFile;
using tidelink::sim::kStatFields;
using tidelink::sim::Prng;
using tidelink::sim::StatField;
using tidelink::sim::Stats;

const char* const kHelp =
    "usage: tidelink_soak [--short] [--seeds N] [--jobs N] [--keep] [--work DIR]\n"
    "                     [--tidelink PATH] [--sim PATH]\n"
    "\n"
    "Runs complete get and put transfers through omnigo-sim with injected faults in\n"
    "both directions (corrupted data and CRC bytes, damage only the CRC's high byte\n"
    "shows, stray bytes before blocks, upload blocks damaged on arrival or rejected)\n"
    "at several line paces and seeds, checks every file against its source and prints\n"
    "a table. Exit status 1 if any file was damaged, a transfer hung or a check failed.\n"
    "\n"
    "  --short         the quick form that CI runs (about ten seconds)\n"
    "  --seeds N       seeds per pace and fault mix in the long form (default 4)\n"
    "  --jobs N        runs side by side (default: the number of CPUs, at most 8)\n"
    "  --keep          keep the work folder (it is always kept after a failure)\n"
    "  --work DIR      make the work folder in DIR (default $TMPDIR or /tmp)\n";

// ---- Sample files ------------------------------------------------------------------

char randomByte(Prng& prng) { return static_cast<char>(prng.next() & 0xFF); }

struct Sample {
    std::string name;
    std::string content;
};

enum class SampleSet { kSmall, kFull, kHuge };

std::string randomBytes(Prng& prng, std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = randomByte(prng);
    return out;
}

// Runs of 0x01..0x03 (every one of them escaped on the line), broken by other bytes:
// lines twice as long as the data and escapes right at block ends.
std::string escapeRuns(Prng& prng, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        const char value = static_cast<char>(1 + prng.below(3));
        out.append(1 + prng.below(40), value);
        out += prng.below(4) == 0 ? randomByte(prng) : static_cast<char>(1 + prng.below(3));
    }
    out.resize(n);
    return out;
}

std::vector<Sample> sampleFiles(std::uint64_t seed, SampleSet set) {
    Prng prng {seed * 7919 + 17};
    std::vector<Sample> samples;
    samples.push_back({"empty.bin", ""});
    samples.push_back({"one.bin", std::string(1, '\x02')});
    std::string all;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    samples.push_back({"all256.bin", all});  // 1024: exactly one block
    std::string text;
    while (text.size() < 1025) {
        text += "line " + std::to_string(text.size()) + "\r\n";
        if (prng.below(3) == 0) text += "lone LF\n";
        if (prng.below(5) == 0) text += "lone CR\r";
    }
    text.resize(1025);  // a full block and one byte
    samples.push_back({"crlf.txt", text});
    std::string ctrlz(2048, '\x1A');  // exactly two blocks
    for (int i = 0; i < 64; ++i) ctrlz[prng.below(2048)] = "\x00\xFF\x1A\x0D\x0A"[prng.below(5)];
    samples.push_back({"ctrlz.bin", ctrlz});
    samples.push_back({"escapes.bin", escapeRuns(prng, 4097)});
    if (set == SampleSet::kSmall) return samples;
    samples.push_back({"random.bin", randomBytes(prng, 100000)});
    samples.push_back({"escapes100k.bin", escapeRuns(prng, 102401)});
    if (set == SampleSet::kHuge) samples.push_back({"random1m.bin", randomBytes(prng, (1u << 20) + 3)});
    return samples;
}

// ---- Runs --------------------------------------------------------------------------

struct Pace {
    const char* name;
    unsigned bps;  // 0: as fast as the line goes
};

struct Mix {
    const char* name;
    std::vector<std::string> simArgs;
};

const std::vector<Mix> kMixes = {
    {"none", {}},
    {"light",
     {"--corrupt-data", "0.02", "--corrupt-crc", "0.02", "--corrupt-high", "0.02", "--stray", "0.02", "--reject-rate",
      "0.02", "--corrupt-received", "0.02"}},
    {"heavy",
     {"--corrupt-data", "0.15", "--corrupt-crc", "0.15", "--corrupt-high", "0.15", "--stray", "0.3", "--reject-rate",
      "0.15", "--corrupt-received", "0.2"}},
    // Only damage that the CRC's high byte alone shows, both ways: a check of the low
    // byte on either side lets it through.
    {"high", {"--corrupt-high", "0.3", "--corrupt-received", "0.3"}},
    // Stray bytes before every block, and the first upload blocks rejected.
    {"listed", {"--reject-blocks", "1,2,3,5,8,13,21,34,55,89,144", "--stray", "1", "--corrupt-crc", "0.05"}},
};

const Mix& mix(const char* name) {
    for (const Mix& m : kMixes)
        if (std::strcmp(m.name, name) == 0) return m;
    throw std::logic_error(name);
}

struct RunSetup {
    Pace pace;
    const Mix* mix;
    std::uint64_t seed;
    SampleSet samples;
    bool fullNames;  // the device announces names with its directory
};

void addStats(Stats& to, const Stats& from) {
    for (const StatField& field : kStatFields) to.*field.member += from.*field.member;
}

struct Tally {
    int runs = 0;
    int getTransfers = 0, putTransfers = 0;
    int intact = 0, damaged = 0, failed = 0, hung = 0;
    long long getRetries = 0, putRetries = 0;
    Stats sim;                          // summed omnigo-sim counters
    int sessionsFailed = 0;             // sessions that did not end with status 0
    std::vector<std::string> problems;  // checks that did not hold, with where

    void add(const Tally& t) {
        runs += t.runs;
        getTransfers += t.getTransfers;
        putTransfers += t.putTransfers;
        intact += t.intact;
        damaged += t.damaged;
        failed += t.failed;
        hung += t.hung;
        getRetries += t.getRetries;
        putRetries += t.putRetries;
        addStats(sim, t.sim);
        sessionsFailed += t.sessionsFailed;
        problems.insert(problems.end(), t.problems.begin(), t.problems.end());
    }
    long long simCount(std::uint64_t Stats::*counter) const { return static_cast<long long>(sim.*counter); }
};

struct Programs {
    std::string tidelink = TIDELINK_BIN;
    std::string sim = OMNIGO_SIM_BIN;
};

// One file as tidelink's console showed it: its announcement line and its marks.
struct Shown {
    std::string name;
    unsigned long size = 0;
    int accepts = 0;
    int rejects = 0;
};

// "Getting file 'NAME' (N bytes)\n" then marks up to "\n"; "Putting file 'L' (N
// bytes) as 'R'\n" then marks up to the prompt. For a put, name is R.
std::vector<Shown> parseConsole(const std::string& out, bool put) {
    std::vector<Shown> shown;
    const std::string lead = put ? "Putting file '" : "Getting file '";
    for (std::size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at)) {
        at += lead.size();
        const std::size_t close = out.find("' (", at);
        const std::size_t bytes = out.find(" bytes)", close);
        std::size_t lineEnd = out.find('\n', bytes);
        if (close == std::string::npos || bytes == std::string::npos || lineEnd == std::string::npos) break;
        Shown s;
        s.name = out.substr(at, close - at);
        s.size = std::strtoul(out.c_str() + close + 3, nullptr, 10);
        if (put) {
            const std::size_t as = out.rfind(" as '", lineEnd);
            if (as != std::string::npos && as > bytes) s.name = out.substr(as + 5, lineEnd - 1 - (as + 5));
        }
        std::size_t p = lineEnd + 1;
        for (; p < out.size() && (out[p] == '#' || out[p] == 'x'); ++p) (out[p] == '#' ? s.accepts : s.rejects)++;
        shown.push_back(s);
        at = p;
    }
    return shown;
}

unsigned long blocksOf(std::size_t size) { return static_cast<unsigned long>((size + 1023) / 1024); }

std::chrono::milliseconds deadlineFor(std::size_t bytes, unsigned pace) {
    // Twice the data for the escapes and a little per block; three times the paced
    // line time, and a margin for a loaded machine and the sanitizer build.
    const double lineBytes = 2.0 * static_cast<double>(bytes) + 16.0 * static_cast<double>(blocksOf(bytes) + 1);
    const double paced = pace == 0 ? 0 : lineBytes * 10 / pace;
    return std::chrono::milliseconds(20'000 + static_cast<long long>(paced * 3000));
}

class Run {
public:
    Run(const Programs& programs, const RunSetup& setup, const fs::path& dir)
        : programs_(programs), setup_(setup), dir_(dir) {}

    Tally go() {
        tally_.runs = 1;
        fs::create_directories(deviceDir());
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "logs");
        samples_ = sampleFiles(setup_.seed, setup_.samples);
        std::vector<std::size_t> single, multi;
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            writeFile((dir_ / "src" / samples_[i].name).string(), samples_[i].content);
            writeFile((deviceDir() / deviceName(i % 2 == 0 ? 'G' : 'M', i)).string(), samples_[i].content);
            (i % 2 == 0 ? single : multi).push_back(i);
        }
        startSim();
        for (std::size_t i : single) get(deviceName('G', i), {i});
        get("M*.BIN", multi);
        for (std::size_t i = 0; i < samples_.size(); ++i) put(i);
        stopSim();
        checkLeftovers();
        if (tally_.sessionsFailed == 0) crossCheck();
        return tally_;
    }

private:
    fs::path deviceDir() const { return dir_ / "root" / "B" / "geoworks" / "document"; }

    static std::string deviceName(char kind, std::size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "%c%02zu.BIN", kind, i);
        return name;
    }

    std::string where() const {
        return std::string(setup_.pace.name) + " " + setup_.mix->name + " seed " + std::to_string(setup_.seed) +
               (setup_.fullNames ? " full-names" : "");
    }

    void problem(std::string what) {
        std::replace(what.begin(), what.end(), '\n', ' ');
        tally_.problems.push_back(where() + ": " + what);
    }

    void startSim() {
        ++simStarts_;
        const std::string tag = std::to_string(simStarts_);
        pathFile_ = (dir_ / ("sim-path-" + tag)).string();
        statsFile_ = (dir_ / ("sim-stats-" + tag)).string();
        simErr_ = (dir_ / ("sim-err-" + tag)).string();
        // Each session on its own: one killed at its deadline in the middle of an
        // upload must not leave the handheld stuck for every later one of the run.
        Process::Options o {.argv = {programs_.sim, "--root", (dir_ / "root").string(), "--path-file", pathFile_,
                                     "--stats", statsFile_, "--seed", std::to_string(setup_.seed), "--fresh-start"},
                            .stdinPath = "/dev/null"};
        if (setup_.pace.bps != 0) o.argv.insert(o.argv.end(), {"--pace", std::to_string(setup_.pace.bps)});
        if (setup_.fullNames) o.argv.push_back("--full-names");
        o.argv.insert(o.argv.end(), setup_.mix->simArgs.begin(), setup_.mix->simArgs.end());
        o.stdoutPath = (dir_ / ("sim-out-" + tag)).string();
        o.stderrPath = simErr_;
        sim_ = std::make_unique<Process>(o);
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            std::string path = readFile(pathFile_);
            if (!path.empty() && path.back() == '\n') {
                port_ = path.substr(0, path.size() - 1);
                return;
            }
            if (!sim_->running() || std::chrono::steady_clock::now() > until)
                throw std::runtime_error("omnigo-sim did not start: " + readFile(simErr_));
            std::this_thread::sleep_for(5ms);
        }
    }

    void stopSim() {
        sim_->signal(SIGTERM);
        const Exit end = sim_->wait();
        sim_.reset();
        if (!end.ended || end.status != 0) problem("omnigo-sim did not end cleanly on SIGTERM");
        if (const std::optional<Stats> stats = tidelink::sim::readStats(statsFile_)) {
            addStats(tally_.sim, *stats);
        } else {
            problem("omnigo-sim left no readable stats file");
        }
        const std::string err = readFile(simErr_);
        if (!err.empty()) problem("omnigo-sim said: " + err.substr(0, 300));
    }

    // Runs one tidelink session with the given console input; returns its output.
    struct Session {
        Exit end;
        std::string out, err;
    };
    Session session(const std::string& input, const fs::path& cwd, std::size_t bytes) {
        const std::string tag = (dir_ / "logs" / ("session-" + std::to_string(++sessions_))).string();
        writeFile(tag + ".in", input);
        const Process::Options o {
            .argv = {programs_.tidelink, port_, std::to_string(setup_.pace.bps == 0 ? 19200 : setup_.pace.bps)},
            .cwd = cwd,
            .stdinPath = tag + ".in",
            .stdoutPath = tag + ".out",
            .stderrPath = tag + ".err"};
        Session s;
        {
            Process tidelink(o);
            s.end = tidelink.wait(deadlineFor(bytes, setup_.pace.bps));
        }
        s.out = readFile(tag + ".out");
        s.err = readFile(tag + ".err");
        if (!s.end.ended || s.end.status != 0) {
            ++tally_.sessionsFailed;
            problem("session " + tag + " ended with status " + std::to_string(s.end.status) +
                    (s.end.ended ? "" : " (killed at its deadline)") + ": " + s.err.substr(0, 300));
            // A session that died mid-transfer may leave the device out of step with
            // the next host: start the next session on a fresh device.
            stopSim();
            startSim();
        } else {
            std::filesystem::remove(tag + ".in");
            std::filesystem::remove(tag + ".out");
            std::filesystem::remove(tag + ".err");
        }
        return s;
    }

    // Sorts one transfer's outcome into the tally.
    void judge(const Session& s, const fs::path& result, const std::string& expected, bool put,
               const std::optional<Shown>& shown, const std::string& what) {
        (put ? tally_.putTransfers : tally_.getTransfers)++;
        const bool said =
            !s.err.empty() || s.out.find(put ? "Could not put file." : "Could not get file.") != std::string::npos;
        if (!s.end.ended) {
            ++tally_.hung;
        } else if (fs::exists(result)) {
            if (readFile(result.string()) == expected) {
                ++tally_.intact;
            } else {
                ++tally_.damaged;
                problem("DAMAGED: " + what + " (" + result.string() + ")");
            }
        } else if (said) {
            ++tally_.failed;
        } else {
            ++tally_.damaged;
            problem("LOST WITHOUT A WORD: " + what);
        }
        if (shown) {
            (put ? tally_.putRetries : tally_.getRetries) += shown->rejects;
            if (s.end.ended && s.end.status == 0 &&
                static_cast<unsigned long>(shown->accepts) != blocksOf(expected.size()))
                problem(what + ": " + std::to_string(shown->accepts) + " '#' marks for " +
                        std::to_string(blocksOf(expected.size())) + " blocks");
            if (shown->size != expected.size()) problem(what + ": announced size " + std::to_string(shown->size));
        }
    }

    void get(const std::string& request, const std::vector<std::size_t>& expected) {
        const fs::path cwd = dir_ / ("get-" + std::to_string(sessions_ + 1));
        fs::create_directories(cwd);
        std::size_t bytes = 0;
        for (std::size_t i : expected) bytes += samples_[i].content.size();
        const Session s = session("get " + request + "\nquit\n", cwd, bytes);
        const std::vector<Shown> shown = parseConsole(s.out, false);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::size_t i = expected[k];
            const std::string name = deviceName(request == "M*.BIN" ? 'M' : 'G', i);
            std::optional<Shown> mine;
            for (const Shown& sh : shown)
                if (sh.name == name) mine = sh;
            if (!mine && s.end.ended && s.end.status == 0) problem("get " + name + ": no 'Getting file' line");
            judge(s, cwd / name, samples_[i].content, false, mine, "get " + name + " (" + samples_[i].name + ")");
        }
        if (shown.size() > expected.size()) problem("get " + request + ": more files than asked for");
        if (!s.end.ended || s.end.status != 0) return;
        std::error_code ignored;
        for (std::size_t i : expected) fs::remove(cwd / deviceName(request == "M*.BIN" ? 'M' : 'G', i), ignored);
        fs::remove(cwd, ignored);  // fails, and so keeps the evidence, if anything else is left
    }

    void put(std::size_t i) {
        const std::string remote = deviceName('U', i);
        const fs::path source = dir_ / "src" / samples_[i].name;
        const Session s =
            session("put " + source.string() + " " + remote + "\nquit\n", dir_, samples_[i].content.size());
        const std::vector<Shown> shown = parseConsole(s.out, true);
        std::optional<Shown> mine;
        if (!shown.empty()) mine = shown.front();
        if (!mine && s.end.ended && s.end.status == 0) problem("put " + remote + ": no 'Putting file' line");
        judge(s, deviceDir() / remote, samples_[i].content, true, mine, "put " + samples_[i].name + " as " + remote);
    }

    // Figures that must agree with each other once every session of the run ended
    // normally: each corrupted block the device sent is one "x" in a download, each
    // upload block it rejected one "x" in an upload, it rejected exactly the blocks it
    // damaged on arrival or chose to reject, and each file arrived once.
    void crossCheck() {
        const Tally& t = tally_;
        const long long corrupted = t.simCount(&Stats::dataCorruptions) + t.simCount(&Stats::crcCorruptions) +
                                    t.simCount(&Stats::highCorruptions);
        if (t.getRetries != corrupted || t.getRetries != t.simCount(&Stats::rejectsReceived))
            problem("download 'x' marks (" + std::to_string(t.getRetries) + ") differ from the corrupted blocks " +
                    "the device sent (" + std::to_string(corrupted) + ") or the rejects it received (" +
                    std::to_string(t.simCount(&Stats::rejectsReceived)) + ")");
        if (t.putRetries != t.simCount(&Stats::rejectsSent))
            problem("upload 'x' marks (" + std::to_string(t.putRetries) + ") differ from the blocks the device " +
                    "rejected (" + std::to_string(t.simCount(&Stats::rejectsSent)) + ")");
        const long long meantRejects = t.simCount(&Stats::rejectsInjected) + t.simCount(&Stats::receivedCorruptions);
        if (t.simCount(&Stats::rejectsSent) != meantRejects)
            problem("the device rejected " + std::to_string(t.simCount(&Stats::rejectsSent)) +
                    " upload blocks, not the " + std::to_string(meantRejects) +
                    " it damaged on arrival or chose to reject");
        if (t.simCount(&Stats::strayReceived) != 0) problem("the device saw stray bytes from the host");
        if (t.simCount(&Stats::protocolErrors) != 0) problem("the device saw the host out of step");
        if (t.simCount(&Stats::filesSent) != t.getTransfers)
            problem("the device sent " + std::to_string(t.simCount(&Stats::filesSent)) + " files for " +
                    std::to_string(t.getTransfers) + " downloads");
        if (t.simCount(&Stats::filesReceived) != t.putTransfers)
            problem("the device stored " + std::to_string(t.simCount(&Stats::filesReceived)) + " files for " +
                    std::to_string(t.putTransfers) + " uploads");
    }

    void checkLeftovers() {
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".tidelink-", 0) == 0 || name.rfind(".omnigo-sim-", 0) == 0)
                problem("temporary file left behind: " + entry.path().string());
        }
    }

    const Programs& programs_;
    RunSetup setup_;
    fs::path dir_;
    std::vector<Sample> samples_;
    std::unique_ptr<Process> sim_;
    std::string port_, pathFile_, statsFile_, simErr_;
    int simStarts_ = 0;
    int sessions_ = 0;
    Tally tally_;
};

// ---- The table ---------------------------------------------------------------------

void printTable(const std::vector<std::pair<std::string, Tally>>& columns, const Tally& total, double seconds) {
    std::vector<std::pair<std::string, const Tally*>> cols;
    for (const auto& [name, t] : columns) cols.push_back({name, &t});
    cols.push_back({"total", &total});
    auto row = [&](const char* label, auto value) {
        std::printf("%-34s", label);
        for (const auto& col : cols) std::printf(" %10lld", static_cast<long long>(value(*col.second)));
        std::printf("\n");
    };
    std::printf("\n%-34s", "");
    for (const auto& col : cols) std::printf(" %10s", col.first.c_str());
    std::printf("\n");
    row("runs (device, seed, fault mix)", [](const Tally& t) { return t.runs; });
    row("transfers run", [](const Tally& t) { return t.getTransfers + t.putTransfers; });
    row("  downloads (get)", [](const Tally& t) { return t.getTransfers; });
    row("  uploads (put)", [](const Tally& t) { return t.putTransfers; });
    row("blocks sent by the device", [](const Tally& t) { return t.simCount(&Stats::blocksSent); });
    row("blocks received by the device", [](const Tally& t) { return t.simCount(&Stats::blocksReceived); });
    row("faults injected", [](const Tally& t) {
        return t.simCount(&Stats::dataCorruptions) + t.simCount(&Stats::crcCorruptions) +
               t.simCount(&Stats::highCorruptions) + t.simCount(&Stats::strayBytes) +
               t.simCount(&Stats::receivedCorruptions) + t.simCount(&Stats::rejectsInjected);
    });
    row("  sent: corrupted data bytes", [](const Tally& t) { return t.simCount(&Stats::dataCorruptions); });
    row("  sent: corrupted CRC words", [](const Tally& t) { return t.simCount(&Stats::crcCorruptions); });
    row("  sent: CRC high byte only", [](const Tally& t) { return t.simCount(&Stats::highCorruptions); });
    row("  sent: stray bytes before blocks", [](const Tally& t) { return t.simCount(&Stats::strayBytes); });
    row("  received: blocks damaged", [](const Tally& t) { return t.simCount(&Stats::receivedCorruptions); });
    row("  received: good blocks rejected", [](const Tally& t) { return t.simCount(&Stats::rejectsInjected); });
    row("retries seen ('x' marks)", [](const Tally& t) { return t.getRetries + t.putRetries; });
    row("  in downloads", [](const Tally& t) { return t.getRetries; });
    row("  in uploads", [](const Tally& t) { return t.putRetries; });
    row("files intact", [](const Tally& t) { return t.intact; });
    row("files damaged", [](const Tally& t) { return t.damaged; });
    row("failed with a clear message", [](const Tally& t) { return t.failed; });
    row("hung (killed at the deadline)", [](const Tally& t) { return t.hung; });
    row("sessions not ending with status 0", [](const Tally& t) { return t.sessionsFailed; });
    row("device: host steps out of order", [](const Tally& t) { return t.simCount(&Stats::protocolErrors); });
    row("device: stores that failed", [](const Tally& t) { return t.simCount(&Stats::storesFailed); });
    std::printf("\n%.1f s wall time\n", seconds);
}

std::vector<RunSetup> plan(bool quick, int seeds) {
    const Pace unpaced {"unpaced", 0}, fast {"921600", 921600}, slow {"115200", 115200};
    if (quick) {
        return {
            {unpaced, &mix("light"), 1, SampleSet::kFull, false},  {unpaced, &mix("heavy"), 2, SampleSet::kFull, true},
            {unpaced, &mix("listed"), 3, SampleSet::kFull, false}, {unpaced, &mix("high"), 6, SampleSet::kFull, false},
            {unpaced, &mix("high"), 7, SampleSet::kFull, true},    {fast, &mix("heavy"), 4, SampleSet::kFull, false},
            {slow, &mix("heavy"), 5, SampleSet::kSmall, true},
        };
    }
    // Each pace has seeds of its own (1.., 101.., 201..), so no two runs replay the
    // same faults on the same files. The big files go unpaced and at the fast pace;
    // the slow pace, which holds both directions to the line, takes the small ones.
    std::vector<RunSetup> runs;
    std::uint64_t paceSeeds = 0;
    for (const Pace& pace : {unpaced, fast, slow}) {
        for (const Mix& m : kMixes)
            for (int s = 1; s <= seeds; ++s)
                runs.push_back({pace, &m, paceSeeds + static_cast<std::uint64_t>(s),
                                pace.bps == 0          ? SampleSet::kHuge
                                : pace.bps == slow.bps ? SampleSet::kSmall
                                                       : SampleSet::kFull,
                                s % 2 == 0});
        paceSeeds += 100;
    }
    return runs;
}

// What the command line asks for.
struct Settings {
    bool quick = false;
    bool keep = false;
    int seeds = 4;
    unsigned jobs = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    std::string workParent;
    Programs programs;
};

// Reads the command line; ends the program for --help, and for an option it does not
// know or that lacks its value.
Settings parseArguments(int argc, char** argv) {
    Settings o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tidelink_soak: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--short")
            o.quick = true;
        else if (arg == "--keep")
            o.keep = true;
        else if (arg == "--seeds")
            o.seeds = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--jobs")
            o.jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
        else if (arg == "--work")
            o.workParent = value();
        else if (arg == "--tidelink")
            o.programs.tidelink = value();
        else if (arg == "--sim")
            o.programs.sim = value();
        else {
            const bool help = arg == "--help" || arg == "-h";
            std::fputs(kHelp, help ? stdout : stderr);
            std::exit(help ? 0 : 2);
        }
    }
    if (o.workParent.empty()) o.workParent = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    return o;
}

// A fresh work folder under `parent`; ends the program when none can be made.
fs::path makeWorkFolder(const std::string& parent) {
    std::string pattern = (fs::path(parent) / "tidelink-soak-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "tidelink_soak: cannot make a work folder in %s: %s\n", parent.c_str(),
                     std::strerror(errno));
        std::exit(2);
    }
    return pattern;
}

// One run in its own folder under `work`, told in a line when it ends.
Tally runOne(const std::vector<RunSetup>& runs, std::size_t k, const Programs& programs, const fs::path& work,
             std::mutex& printing) {
    const auto t0 = std::chrono::steady_clock::now();
    const RunSetup& setup = runs[k];
    Tally t;
    try {
        t = Run(programs, setup, work / ("run-" + std::to_string(k + 1))).go();
    } catch (const std::exception& e) {
        t.runs = 1;
        t.problems.push_back("run " + std::to_string(k + 1) + " could not run: " + e.what());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(printing);
    std::printf("run %3zu  %-8s %-6s seed %-3llu %3d transfers  %3d intact  %5lld retries  %6.1f s%s\n", k + 1,
                setup.pace.name, setup.mix->name, static_cast<unsigned long long>(setup.seed),
                t.getTransfers + t.putTransfers, t.intact, t.getRetries + t.putRetries, s,
                t.problems.empty() ? "" : "  PROBLEMS");
    std::fflush(stdout);
    return t;
}

// Every run, `jobs` side by side; their tallies in the order of `runs`.
std::vector<Tally> runAll(const std::vector<RunSetup>& runs, const Programs& programs, const fs::path& work,
                          unsigned jobs) {
    std::vector<Tally> results(runs.size());
    std::atomic<std::size_t> next {0};
    std::mutex printing;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<std::size_t>(jobs, runs.size()); ++w) {
        workers.emplace_back([&] {
            for (std::size_t k = next++; k < runs.size(); k = next++)
                results[k] = runOne(runs, k, programs, work, printing);
        });
    }
    for (std::thread& w : workers) w.join();
    return results;
}

// The table by pace and in total; returns the total.
Tally report(const std::vector<RunSetup>& runs, const std::vector<Tally>& results, double seconds) {
    std::vector<std::pair<std::string, Tally>> byPace;
    Tally total;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        auto it =
            std::find_if(byPace.begin(), byPace.end(), [&](const auto& p) { return p.first == runs[k].pace.name; });
        if (it == byPace.end()) it = byPace.insert(byPace.end(), {runs[k].pace.name, Tally {}});
        it->second.add(results[k]);
        total.add(results[k]);
    }
    printTable(byPace, total, seconds);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings o = parseArguments(argc, argv);
    const fs::path work = makeWorkFolder(o.workParent);
    const std::vector<RunSetup> runs = plan(o.quick, o.seeds);
    std::printf("tidelink fault soak: %zu runs, %u side by side, work folder %s\n", runs.size(), o.jobs, work.c_str());
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    const std::vector<Tally> results = runAll(runs, o.programs, work, o.jobs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Tally total = report(runs, results, seconds);

    const bool good = total.damaged == 0 && total.hung == 0 && total.problems.empty();
    for (const std::string& p : total.problems) std::printf("PROBLEM: %s\n", p.c_str());
    if (good && !o.keep) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    } else {
        std::printf("work folder kept: %s\n", work.c_str());
    }
    std::printf("%s\n", good ? "PASS: no damaged file, every check held" : "FAIL");
    return good ? 0 : 1;
}
