// A scripted device for in-process tests: one end of a socketpair is the port handle
// handed to the code under test, the other end is driven by a thread that expects
// exact bytes and answers with given bytes. Every read has a deadline, so a test that
// goes wrong fails instead of hanging.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/line.h"
#include "testkit/deadline.h"
#include "testkit/files.h"

namespace testkit {

struct Step {
    enum Kind { kExpect, kSend, kPause } kind;
    std::string bytes;
    std::chrono::microseconds pause {};
};
inline Step expect(std::string b) { return {Step::kExpect, std::move(b)}; }
inline Step send(std::string b) { return {Step::kSend, std::move(b)}; }
// The peer waits before its next step, so that what it sent before arrives as a piece of
// its own.
inline Step pause(std::chrono::microseconds time) { return {Step::kPause, {}, time}; }

class ScriptPeer {
public:
    explicit ScriptPeer(std::vector<Step> script) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        port_ = fds[0];
        peer_ = fds[1];
        // The descriptor may be an earlier peer's number: nothing the program's line
        // read of that one may reach this one.
        tidelink::forgetLineInput(port_);
        thread_ = std::thread([this, s = std::move(script)] { run(s); });
    }
    ~ScriptPeer() {
        if (thread_.joinable()) finish();
        ::close(port_);
    }
    int port() const { return port_; }

    // Waits for the script to end; returns what the peer saw go wrong ("" if nothing),
    // including any byte the code under test wrote after the script's last step.
    std::string finish() {
        thread_.join();
        std::string extra;
        char c;
        while (::recv(peer_, &c, 1, MSG_DONTWAIT) == 1) extra.push_back(c);
        ::close(peer_);
        if (failure_.empty() && !extra.empty()) failure_ = "unexpected bytes " + testkit::hex(extra);
        return failure_;
    }

private:
    // At the end of the script the peer hangs up its sending side, so code that waits
    // for more sees a dead line instead of blocking the test.
    void run(const std::vector<Step>& script) {
        play(script);
        ::shutdown(peer_, SHUT_WR);
    }

    void play(const std::vector<Step>& script) {
        for (const Step& step : script) {
            if (step.kind == Step::kPause) {
                std::this_thread::sleep_for(step.pause);
                continue;
            }
            if (step.kind == Step::kSend) {
                if (::write(peer_, step.bytes.data(), step.bytes.size()) != static_cast<ssize_t>(step.bytes.size())) {
                    failure_ = "write failed";
                    return;
                }
                continue;
            }
            std::string got;
            const auto deadline = Clock::now() + kDeadline;
            while (got.size() < step.bytes.size()) {
                pollfd p {peer_, POLLIN, 0};
                if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
                if ((p.revents & POLLIN) == 0) continue;
                char c;
                if (::read(peer_, &c, 1) != 1) break;
                got.push_back(c);
            }
            if (got != step.bytes) {
                failure_ = "expected " + testkit::hex(step.bytes) + "\n     got " + testkit::hex(got);
                return;
            }
        }
    }

    int port_ = -1;
    int peer_ = -1;
    std::thread thread_;
    std::string failure_;
};

}  // namespace testkit
