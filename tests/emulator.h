// omnigo-sim as a child for the end-to-end tests: its root, its stats and its
// transcript, and the port it serves.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_harness.h"
#include "sim/stats.h"

namespace e2e {

// omnigo-sim serving a scratch folder; drive B: is ROOT/B, and the start-up
// directory B:\geoworks\document exists in it (or the emulator's demo tree
// is there, with --demo). With `once` it ends after the first host session;
// without, it serves host after host, remembering where each left it, until
// the test ends.
class Emulator {
public:
    explicit Emulator(const std::vector<std::string>& options = {}, bool once = true) {
        if (std::find(options.begin(), options.end(), "--demo") == options.end()) {
            std::filesystem::create_directories(documents());
        }
        Program::Options run {.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--stats",
                                       (work / "stats").string(), "--transcript", (work / "transcript").string()},
                              .cwd = work.path()};
        if (once) run.argv.push_back("--once");
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Program>(run);
        // The emulator prints its port's path once the port is ready.
        if (auto line = process_->firstLine()) port_ = *line;
    }

    ScratchDir root;  // the handheld's file system
    ScratchDir work;  // the emulator's own files
    std::filesystem::path documents() const { return root / "B" / "geoworks" / "document"; }
    const std::string& port() const { return port_; }
    Program& process() { return *process_; }

    // The emulator's counters, complete once it has ended; a failure when its
    // stats file cannot be read.
    tidelink::sim::Stats stats() const {
        const std::optional<tidelink::sim::Stats> read = tidelink::sim::readStats((work / "stats").string());
        EXPECT_TRUE(read) << "the emulator's stats file";
        return read.value_or(tidelink::sim::Stats {});
    }
    // The transcript's lines of bytes from the host, as "1b 45 58".
    std::vector<std::string> hostLines() const {
        std::vector<std::string> lines;
        std::ifstream in(work / "transcript");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("> ")) lines.push_back(line.substr(2));
        }
        return lines;
    }
    // Waits until the transcript holds the event line "# `event`" `times` times in
    // all (the emulator writes it once it has acted on the event).
    ::testing::AssertionResult noted(const std::string& event, std::size_t times) const {
        std::size_t seen = 0;
        for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
            seen = 0;
            std::ifstream in(work / "transcript");
            for (std::string line; std::getline(in, line);) seen += line == "# " + event;
            if (seen >= times) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionFailure()
               << "the transcript notes '" << event << "' " << seen << " time(s), not " << times;
    }

private:
    std::string port_;
    std::unique_ptr<Program> process_;
};

}  // namespace e2e
