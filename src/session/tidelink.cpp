#include "session/tidelink.h"

#include "link/line.h"
#include "link/open_posix.h"
#include "link/reply.h"
#include "link/trace.h"
#include "session/commands.h"
#include "session/console.h"
#include "session/first_contact.h"
#include "session/local.h"
#include "session/options.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

namespace tidelink {

namespace {

// ---- Console texts ---------------------------------------------------------------

constexpr const char* kBanner =
    "tidelink : Omnigo/Unix File Transfer Program\n"
    "        Works on the files of an Omnigo handheld over a serial line.\n"
    "        Free software: it keeps no state and writes only the files you get.\n\n"
    "Enter '?' for help.\n\n";

constexpr const char* kStartDirectory = "B:\\geoworks\\document";

// ---- Interpreter helpers ---------------------------------------------------------

// Next blank-separated token, terminated in place; nullptr when none is left.
char* nextToken(char*& cursor) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return nullptr;
    char* token = cursor;
    while (*cursor != '\0' && *cursor != ' ') ++cursor;
    if (*cursor == ' ') *cursor++ = '\0';
    return token;
}

// The reply to EX is not needed; wait for it at most about a second, so that a
// device that was switched off does not keep quit from ending.
void readShutdownReply(int port, char* reply) {
    pollfd p {port, POLLIN, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, 1000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    ssize_t got = 0;
    do got = ::read(port, reply, 3);
    while (got < 0 && errno == EINTR);
    if (got <= 0) throw lineLost(" at the disconnect", "", got == 0 ? 0 : errno);
    if (tracing)
        for (ssize_t i = 0; i < got; ++i) traceReceived(static_cast<unsigned char>(reply[i]));
}

// put's local name is a pattern: each file it matches goes under its own name, and a
// remote name is taken only for a single file. Returns false when a file it put did
// not go as asked.
bool putMatches(int port, char* reply, const char* pattern, const char* remote) {
    const std::vector<std::string> files = localMatches(pattern);
    if (remote != nullptr && files.size() > 1) {
        std::printf("A remote name is for one file; '%s' matches %zu.\n", pattern, files.size());
        return true;
    }
    bool allWent = true;
    for (const std::string& local : files) {
        // A local path is no device name: without a remote name, the file goes under
        // the last component of its path.
        const std::string name = remote != nullptr ? remote : local.substr(local.rfind('/') + 1);
        if (char bad = unsendableByte(name, Names::kClosedByZero); bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
            continue;
        }
        if (!putFile(port, reply, local.c_str(), name.c_str())) allWent = false;
    }
    return allWent;
}

}  // namespace

void getCWD(int port, char* reply) {
    std::fflush(stdout);  // whatever was printed before shows while the device answers
    sendCommand(port, code::kCd);
    readReply(port, reply);
}

CommandResult processCommand(int port, char* line, char* reply) {
    char* cursor = line;
    CommandResult result = CommandResult::kDone;
    if (char* word = nextToken(cursor); word != nullptr) {
        const ConsoleCommand& command = findCommand(word);

        // A row takes its arguments from the next tokens, the optional ones when they
        // are there. A row short of them sends nothing and names its usage instead.
        // Names go closed by "!" or by a zero byte: a "!" inside one closed by "!"
        // would end it early, and an ESC in any would start another command, so the
        // device would act on a name the user did not give. Such a line sends nothing.
        char* args[2] = {nullptr, nullptr};
        for (std::size_t i = 0; i < command.arguments + command.optional; ++i) args[i] = nextToken(cursor);
        char bad = 0;
        for (std::size_t i = 0; i < std::size(args) && bad == 0; ++i)
            if (args[i] != nullptr) bad = unsendableByte(args[i], command.names);
        if (command.arguments > 0 && args[command.arguments - 1] == nullptr) {
            std::fputs(usageLine(command).c_str(), stdout);
            result = CommandResult::kUsage;
        } else if (bad != 0) {
            std::fputs(unsendableLine(bad).c_str(), stdout);
            result = CommandResult::kRefusedName;
        } else {
            switch (command.action) {
                case Action::kDevice:  // the reply is the next prompt
                    if (command.arguments == 0)
                        sendCommand(port, command.code);
                    else if (command.arguments == 1)
                        sendCommand(port, command.code, args[0]);
                    else
                        sendCommand(port, command.code, args[0], args[1]);
                    readReply(port, reply);
                    return CommandResult::kDeviceAnswered;
                case Action::kQuit:
                    return CommandResult::kQuit;
                case Action::kHelp:
                    std::fputs(helpText().c_str(), stdout);
                    break;
                case Action::kGet:
                    if (!getFile(port, reply, args[0])) result = CommandResult::kTransferFailed;
                    break;
                case Action::kPut:
                    if (!putMatches(port, reply, args[0], args[1])) result = CommandResult::kTransferFailed;
                    break;
                case Action::kLocalCd:
                    changeLocalDirectory(args[0]);
                    break;
                case Action::kLocalPwd:
                    printLocalDirectory();
                    break;
                case Action::kLocalList:
                    runShell(std::string("exec ls ") + cursor);
                    break;
                case Action::kShell:  // passed on as typed, the word's case included
                    runShell(std::string(word + command.words[0].size()) + (*cursor != '\0' ? " " : "") + cursor);
                    break;
                case Action::kUnknown:
                    std::puts("Unrecognized command.");
                    result = CommandResult::kUnknown;
                    break;
            }
        }
    }
    // Everything but a device command ends here: what was printed stands above the
    // device's current directory, which becomes the next prompt.
    getCWD(port, reply);
    return result;
}

namespace {

// The prompt loop: the commands of `source` until they end, a quit, or a result that
// the source stops at. Returns false when it stopped.
bool runCommands(int port, CommandSource& source) {
    std::string line;
    while (source.next(buf, line)) {
        const CommandResult result = processCommand(port, line.data(), buf);
        checkStdout();
        if (result == CommandResult::kQuit) return true;
        if (!source.goesOn(result)) return false;
    }
    return true;
}

}  // namespace

int runTidelink(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");  // the console's encoding, for the line editor

    // Write errors on a dead line or a closed standard output are reported, not a
    // silent death; a download that meets a file-size limit is reported as incomplete
    // instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    const CommandLine args =
        parseCommandLine(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
    if (!args.error.empty()) {
        std::fprintf(stderr, "tidelink: %s (see --help)\n", args.error.c_str());
        return 2;
    }
    if (args.action) {
        answer(*args.action);
        checkStdout();
        return stdoutFailed() ? 1 : 0;
    }
    const std::unique_ptr<CommandSource> commands = args.batch ? batchSource(*args.batch) : consoleSource();
    if (commands == nullptr) return 1;

    std::fputs(kBanner, stdout);
    std::printf("Opening %s at %u bps...\n\n", args.port.c_str(), args.rate);
    checkStdout();

    try {
        if (args.trace) startTrace(*args.trace);
        int port = openOmnigo(args.port, args.rate, {.named = args.portNamed});
        sendCommand(port, code::kEbon);
        readFirstReply(port, buf, args.port, args.rate);
        sendCommand(port, code::kCd, kStartDirectory);
        readReply(port, buf);

        const bool completed = runCommands(port, *commands);

        std::fputs("\n\nDisconnecting...\n", stdout);
        checkStdout();
        writeLine(port, code::kEx.data(), code::kEx.size());
        readShutdownReply(port, buf);
        closeOmnigo(port);
        return completed && !stdoutFailed() ? 0 : 1;
    } catch (const Fatal& fatal) {
        std::fflush(stdout);
        std::fputs(fatal.what(), stderr);
        return 1;
    }
}

}  // namespace tidelink
