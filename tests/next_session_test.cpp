// Two sessions in a row on one handheld. A handheld does not see the host close its
// port: it stays where the protocol left it, and so does omnigo-sim, on a line paced
// like a real one so that a transfer is still under way when a signal comes. However
// the first session ends, the second one lists the folder and gets a file. Where the
// protocol leaves the host no way to put the handheld right (an upload cut before its
// last block: there is no abort), the first session says what the user must do there,
// the next one's hint names the likely cause, and once the handheld's transfer program
// is restarted a further session works.
#include <signal.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_harness.h"
#include "emulator.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRate = "115200";
const std::string kSmall = "caf\xc3\xa9 \xe9\x01\x02\x03\x1a\r\n";  // UTF-8, Latin-1, control bytes
const std::string kBig = patterned(64 * 1024, 29);                  // seconds at the pace below
const std::string kPrompt = "B:\\geoworks\\document> ";
// The first contact's hint, three seconds into a silence.
const std::string kNoAnswerYet = "from the Omnigo yet";
// What the user must do when the handheld is stuck inside an upload, and the likely
// cause the next session's hint names.
const std::string kRestart = "quit and restart its transfer program";
const std::string kLeftInsideAnUpload = "inside an upload that an earlier session left unfinished";

// One handheld for a row: omnigo-sim remembering, and the host folder of the first
// session, which holds the file it puts.
struct Handheld {
    explicit Handheld(const std::vector<std::string>& options) : sim(withPace(options), false) {
        writeFile(sim.documents() / "small.txt", kSmall);
        writeFile(sim.documents() / "big.bin", kBig);
        writeFile(host / "up.bin", kBig);
    }

    // A session on the handheld in `cwd` (the host folder when empty), its console on
    // pipes; `args` go after the port and the rate.
    std::unique_ptr<Program> session(const std::vector<std::string>& args = {}, const fs::path& cwd = {}) {
        Program::Options run {.argv = {TIDELINK_BIN, sim.port(), kRate}, .cwd = cwd.empty() ? host.path() : cwd};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        return std::make_unique<Program>(run);
    }

    Emulator sim;
    ScratchDir host;
    std::size_t sessions = 0;  // the host sessions the handheld has seen end

private:
    static std::vector<std::string> withPace(std::vector<std::string> options) {
        options.insert(options.end(), {"--pace", "115200"});
        return options;
    }
};

::testing::AssertionResult ended(Program& p, int status) {
    const Exit exit = p.wait();
    if (exit == status) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the first session ended " << ::testing::PrintToString(exit) << ", not "
                                         << status << "; stderr " << describe(p.err());
}

::testing::AssertionResult shows(Program& p, const std::string& text) {
    if (p.waitForOutput(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stdout never showed " << describe(text) << ": " << describe(p.out());
}

// How the first session ends. Each plays the whole session and checks its end.
struct FirstEnd {
    std::string name;
    std::function<::testing::AssertionResult(Handheld&)> play;
    std::vector<std::string> simOptions = {};
    bool stuck = false;   // the handheld is left inside an upload
    bool unseen = false;  // held still, the handheld never saw this session: its bytes wait for the next
};

::testing::AssertionResult typed(Handheld& h, const std::string& script, int status) {
    auto p = h.session();
    p->input(script);
    p->closeInput();
    return ended(*p, status);
}

// Where an end finds the first session, and what it waits for there.
struct Phase {
    const char* name;
    bool stuck;
    bool unseen;  // the handheld is held still (SIGSTOP) from before the session starts
    std::function<::testing::AssertionResult(Handheld&, Program&)> reach;
};

const Phase kPhases[] = {
    // Held still, the handheld cannot give the first reply before the end comes.
    {"in_the_first_contact", false, true,
     [](Handheld&, Program& p) {
         if (!p.waitForError(kNoAnswerYet, 3s + kDeadline))
             return ::testing::AssertionFailure() << "no hint: " << describe(p.err());
         return ::testing::AssertionSuccess();
     }},
    {"at_the_prompt", false, false, [](Handheld&, Program& p) { return shows(p, kPrompt); }},
    {"mid_get", false, false,
     [](Handheld&, Program& p) {
         p.input("get big.bin\n");
         return shows(p, "Getting file 'big.bin' (65536 bytes)\n#");
     }},
    {"mid_put", true, false,
     [](Handheld&, Program& p) {
         p.input("put up.bin\n");
         return shows(p, "as 'up.bin'\n#");
     }},
};

// The line hangs up under the session: every holder of its slave loses it at once.
::testing::AssertionResult hangUpTheLine(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "open " << port << ": " << std::strerror(errno);
    const bool hungUp = ::ioctl(fd, TIOCVHANGUP) == 0;
    const int error = errno;
    ::close(fd);
    if (!hungUp) return ::testing::AssertionFailure() << "TIOCVHANGUP: " << std::strerror(error);
    return ::testing::AssertionSuccess();
}

// The ends that are no signal's and no phase's; those are made below, one row for each
// signal and phase.
const FirstEnd kRunEnds[] = {
    {"quit", [](Handheld& h) { return typed(h, "ls\nquit\n", 0); }},
    {"end_of_input", [](Handheld& h) { return typed(h, "ls\n", 0); }},
    {"batch_stop",
     [](Handheld& h) {
         writeFile(h.host / "cmds", "get NOSUCH.TXT\nls\n");
         auto p = h.session({"-b", "cmds"});
         p->closeInput();
         return ended(*p, 1);
     }},
    // A store that fails: the handheld answers a block with neither accept nor reject.
    {"fatal_verdict_neither_accept_nor_reject",
     [](Handheld& h) {
         auto p = h.session();
         p->input("put up.bin\n");
         if (auto r = ended(*p, 1); !r) return r;
         if (p->err().find("Error putting file!") == std::string::npos)
             return ::testing::AssertionFailure() << describe(p->err());
         return ::testing::AssertionSuccess();
     },
     {"--free-space", "100000"}},  // less the 64 KiB of big.bin written after the start
    {"fatal_line_hangs_up_at_the_prompt",
     [](Handheld& h) {
         auto p = h.session();
         if (auto r = shows(*p, kPrompt); !r) return r;
         if (auto r = hangUpTheLine(h.sim.port()); !r) return r;
         return ended(*p, 1);  // the prompt's wait watches the line too
     }},
    // The console goes away (a terminal window closed, a dropped ssh): SIGHUP.
    {"console_hangs_up",
     [](Handheld& h) {
         PseudoTerminal console;
         Program p(
             {.argv = {TIDELINK_BIN, h.sim.port(), kRate}, .cwd = h.host.path(), .terminal = console.slavePath()});
         std::string screen;
         for (const auto until = Clock::now() + kDeadline; screen.find(kPrompt) == std::string::npos;) {
             if (Clock::now() > until) return ::testing::AssertionFailure() << "no prompt: " << describe(screen);
             screen += console.read(4096, 20ms);
         }
         console.hangUp();
         const Exit exit = p.wait();
         if (exit.ended) return ::testing::AssertionSuccess();
         return ::testing::AssertionFailure() << "still running at the deadline: " << describe(p.err());
     }},
    // A get whose file cannot be kept: a folder of that name is in the way.
    {"file_cannot_be_kept",
     [](Handheld& h) {
         fs::create_directory(h.host / "big.bin");
         auto p = h.session();
         p->input("get big.bin\nquit\n");
         p->closeInput();
         if (auto r = ended(*p, 1); !r) return r;
         if (p->err().find("'big.bin'") == std::string::npos)
             return ::testing::AssertionFailure() << "the file is not named: " << describe(p->err());
         return ::testing::AssertionSuccess();
     }},
};

std::vector<FirstEnd> firstEnds() {
    std::vector<FirstEnd> rows(std::begin(kRunEnds), std::end(kRunEnds));
    // An end in a phase: a signal, or (for a transfer) the line hanging up under it.
    const auto endIn = [&rows](const Phase& phase, const std::string& name,
                               const std::function<void(Handheld&, Program&)>& end, int status) {
        rows.push_back({name + "_" + phase.name,
                        [reach = phase.reach, stuck = phase.stuck, still = phase.unseen, end, status](Handheld& h) {
                            if (still) h.sim.process().signal(SIGSTOP);
                            auto p = h.session();
                            if (auto r = reach(h, *p); !r) return r;
                            end(h, *p);
                            auto r = ended(*p, status);
                            h.sim.process().signal(SIGCONT);
                            if (!r) return r;
                            if (stuck && p->err().find(kRestart) == std::string::npos)
                                return ::testing::AssertionFailure()
                                       << "the user is not told to " << kRestart << ": " << describe(p->err());
                            return ::testing::AssertionSuccess();
                        },
                        {},
                        phase.stuck,
                        phase.unseen});
    };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1}) {
        for (const Phase& phase : kPhases) {
            endIn(
                phase, sigabbrev_np(signal), [signal](Handheld&, Program& p) { p.signal(signal); }, 128 + signal);
        }
    }
    for (const Phase& phase : kPhases) {
        if (!std::string_view(phase.name).starts_with("mid_")) continue;
        endIn(
            phase, "fatal_line_hangs_up", [](Handheld& h, Program&) { EXPECT_TRUE(hangUpTheLine(h.sim.port())); }, 1);
    }
    return rows;
}

// The handheld has seen the last session end before the next one opens the line.
::testing::AssertionResult sessionOver(Handheld& h) { return h.sim.noted("hangup", ++h.sessions); }

// A session that finds the handheld stuck: it hears nothing, and its hint says why that
// may be; then it is given up.
void expectStuck(Handheld& h) {
    auto p = h.session();
    p->input("ls\n");
    ASSERT_TRUE(p->waitForError(kNoAnswerYet, 3s + kDeadline)) << describe(p->err());
    EXPECT_NE(p->err().find(kLeftInsideAnUpload), std::string::npos)
        << "the hint names no likely cause: " << describe(p->err());
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 128 + SIGINT) << describe(p->err());
    ASSERT_TRUE(sessionOver(h));
}

class NextSession : public ::testing::TestWithParam<FirstEnd> {};

TEST_P(NextSession, ListsAndGetsAfterTheFirstOneEnds) {
    const FirstEnd& row = GetParam();
    Handheld h(row.simOptions);
    ASSERT_FALSE(h.sim.port().empty()) << describe(h.sim.process().err());
    ASSERT_TRUE(row.play(h));
    if (!row.unseen) {
        ASSERT_TRUE(sessionOver(h));
    }
    if (row.stuck) {
        expectStuck(h);
        // What the user is told to do: quit and restart the handheld's transfer program.
        h.sim.process().signal(SIGUSR1);
        ASSERT_TRUE(h.sim.noted("restarted", 1));
    }

    ScratchDir next;
    auto p = h.session({}, next.path());
    p->input("ls\nget small.txt\nquit\n");
    p->closeInput();
    EXPECT_EQ(p->wait(), 0) << describe(p->err());
    const std::string out = p->out();
    EXPECT_NE(out.find("big.bin"), std::string::npos) << "no listing: " << describe(out);
    EXPECT_NE(out.find("Getting file 'small.txt' (" + std::to_string(kSmall.size()) + " bytes)\n#\n"),
              std::string::npos)
        << describe(out);
    EXPECT_TRUE(out.ends_with(kBye)) << describe(out);
    EXPECT_TRUE(readFile(next / "small.txt") == kSmall) << "the file got";
    EXPECT_EQ(p->err().find(kNoAnswerYet), std::string::npos) << describe(p->err());
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, NextSession, ::testing::ValuesIn(firstEnds()), RowName {});

}  // namespace
}  // namespace e2e
