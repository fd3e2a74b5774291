// The interactive session as a person sees it: tidelink in a real terminal (tmux),
// against the emulated handheld, typed at with arrow keys, history and Tab.
#include "device_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs tmux on a server of the test's own, so no user session is touched.
class Tmux {
public:
    explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { run({"kill-server"}); }

    bool run(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::Process tmux(
            {.argv = argv, .cwd = {}, .fileSizeLimit = {}, .stdinPath = "/dev/null", .stderrPath = "/dev/null"});
        const Exit exit = tmux.end();
        if (out != nullptr) *out = tmux.out();
        return exit.ended && exit.status == 0;
    }
    void keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }
    std::string screen() const {
        std::string text;
        run({"capture-pane", "-p", "-t", "t"}, &text);
        return text;
    }
    // Waits until the screen shows `text` `times` times; returns the screen.
    ::testing::AssertionResult waitFor(const std::string& text, std::size_t times = 1) const {
        std::string last;
        for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
            last = screen();
            std::size_t seen = 0;
            for (std::size_t at = last.find(text); at != std::string::npos; at = last.find(text, at + 1)) ++seen;
            if (seen >= times) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure()
               << "screen never showed \"" << text << "\" " << times << " time(s); it shows:\n"
               << last;
    }

private:
    std::string socket_;
};

TEST(Terminal, EditingHistoryAndCompletion) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
#ifndef TIDELINK_LINE_EDITING
    GTEST_SKIP() << "tidelink was built without a line editor";
#endif
    ScratchDir root, host;
    Process sim({.argv = {OMNIGO_SIM_BIN, "--root", root.path().string(), "--demo", "--once"},
                 .cwd = host.path(),
                 .fileSizeLimit = {}});
    auto port = sim.firstLine();
    ASSERT_TRUE(port.has_value());
    writeFile(host / "report-2026.txt", "quarterly figures\n");
    // A name with a blank cannot be typed as one token, so completion must not offer
    // it: were it offered, "rep" would no longer complete to one name.
    writeFile(host / "report 2025.txt", "old figures\n");

    Tmux tmux(host.path());
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t", "-x", "120", "-y", "50", "-c", host.path().string(),
                          std::string(TIDELINK_BIN) + " " + *port}));
    tmux.run({"set-option", "-t", "t", "remain-on-exit", "on"});
    ASSERT_TRUE(tmux.waitFor("B:\\geoworks\\document>"));  // the pane drops trailing blanks

    // Tab completes a command word; Left and typing edit inside the line.
    tmux.keys({"dri", "Tab"});
    ASSERT_TRUE(tmux.waitFor("> drives"));
    tmux.keys({"Enter"});
    // Each wait includes the next prompt, which the line editor prints when it is
    // ready for keys.
    ASSERT_TRUE(tmux.waitFor("Drives: A: B: C:\nB:\\geoworks\\document>"));
    tmux.keys({"lss", "Left", "BSpace", "Enter"});
    // The listing spans lines; the prompt after it is its last line.
    ASSERT_TRUE(tmux.waitFor("Directory of B:\\geoworks\\document"));
    ASSERT_TRUE(tmux.waitFor("bytes\nB:\\geoworks\\document>"));

    // Up recalls the line before; running it again lists again.
    tmux.keys({"Up"});
    ASSERT_TRUE(tmux.waitFor("B:\\geoworks\\document> ls", 2));
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitFor("bytes\nB:\\geoworks\\document>", 2));

    // After put, Tab completes local file names.
    tmux.keys({"put rep", "Tab"});
    ASSERT_TRUE(tmux.waitFor("put report-2026.txt"));
    tmux.keys({"Enter"});
    ASSERT_TRUE(
        tmux.waitFor("Putting file 'report-2026.txt' (18 bytes) as 'report-2026.txt'\n#B:\\geoworks\\document>"));

    // Ctrl-D at an empty line ends the session as quit does.
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitFor("Disconnecting..."));
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_EQ(readFile(root / "B" / "geoworks" / "document" / "report-2026.txt"), "quarterly figures\n");
}

}  // namespace
}  // namespace e2e
