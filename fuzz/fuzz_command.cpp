// The command interpreter: console lines from the input, run one after another
// against device bytes from the input, through every command row including get and
// put. Every byte the host writes, what it prints, the reply buffer and the files in
// the work directory are predicted from a model of the console's rows (below) and of
// the transfers (oracle.h). The work directory starts with one file, kLocal, to put.
//
// Input: a byte n, then 1 + n % 4 console lines each ended by '\n', then the device's
// bytes.
#include "harness.h"
#include "local_calls.h"
#include "oracle.h"

#include "link/reply.h"
#include "session/prompt.h"
#include "session/tidelink.h"
#include "testkit/wire.h"

#include <memory>
#include <optional>
#include <vector>

using namespace tidelink;
using namespace tidelink::fuzz;

namespace {

constexpr char kLocal[] = "a.txt";
constexpr char kLocalContent[] = "notes\n\x01\x02\x03!";

// The rows that send one device command and read its reply.
struct Row {
    std::string_view word;
    std::string_view code;  // with its ESC
    int arguments;
};
constexpr Row kRows[] = {
    {"LS", "\033LM", 0},  {"DIR", "\033LM", 0}, {"CD", "\033CD", 1},   {"FREE", "\033FS", 0},  {"DRIVES", "\033AD", 0},
    {"DEL", "\033RF", 1}, {"REN", "\033MV", 2}, {"COPY", "\033CP", 2}, {"MKDIR", "\033MD", 1}, {"RMDIR", "\033RD", 1},
};
constexpr int kHelpLines = 16;  // the device's commands, then the local ones

// Blank-separated tokens of a console line; only the blank separates.
class Tokens {
public:
    explicit Tokens(std::string_view line) : rest_(line) {}
    std::optional<std::string> next() {
        const std::size_t start = rest_.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest_.remove_prefix(start);
        const std::size_t end = std::min(rest_.find(' '), rest_.size());
        std::string token(rest_.substr(0, end));
        rest_.remove_prefix(end);
        return token;
    }

private:
    std::string_view rest_;
};

// The line the host prints for an argument the device would misread, if it holds one:
// a "!" in a name closed by "!", an ESC in any.
std::optional<std::string> misread(const std::optional<std::string>& arg, bool closedByBang = true) {
    if (!arg) return std::nullopt;
    for (const char c : *arg) {
        if (c == '!' && closedByBang) return "The Omnigo cannot take \"!\" in a name: it ends the name.\n";
        if (c == '\033') return "The Omnigo cannot take ESC (0x1B) in a name: it starts a new command.\n";
    }
    return std::nullopt;
}

// The line for the first of a command's two arguments that the device would misread.
std::optional<std::string> misread(const std::optional<std::string>& a, const std::optional<std::string>& b,
                                   bool closedByBang) {
    if (std::optional<std::string> why = misread(a, closedByBang)) return why;
    return misread(b, closedByBang);
}

// The device's last answer to ESC "CD!" in this input, which a local command shows
// again without asking; none once a cd or rmdir may have moved the device.
std::optional<std::string> keptPrompt;

void expectCwd(Expected& e, DeviceBytes& d) {
    e.host += testkit::kGetCwd;
    expectReply(e, d);
    keptPrompt = e.reply;
}

// What the host opens for `put local`: the content of a file in the work directory as
// the model has it so far, or none when the name is no regular file there. A name
// leading out of the work directory makes `outside` true: files elsewhere are not the
// fuzzer's to read.
std::optional<std::string> localFile(const std::string& local, const Files& files, bool& outside) {
    if (leavesMemoryFiles(local)) {
        outside = true;
        return std::nullopt;
    }
    // The directory holds no folders, so a name with a "/" can only reach a file
    // through "." parts: "./a", "././a".
    std::string_view name = local;
    while (name.starts_with("./")) {
        name.remove_prefix(2);
        while (name.starts_with('/')) name.remove_prefix(1);
    }
    if (name.find('/') != std::string_view::npos || name.size() > nameMax() || local.size() >= 4096)
        return std::nullopt;
    const auto file = files.find(std::string(name));
    if (file == files.end()) return std::nullopt;  // absent, "", "." or ".."
    return file->second;
}

// A row of a device command: its usage or a refusal when its arguments cannot go, else
// the command and the device's reply.
void expectDeviceRow(Expected& e, DeviceBytes& d, const Row& row, Tokens& tokens) {
    const std::optional<std::string> a = row.arguments > 0 ? tokens.next() : std::nullopt;
    const std::optional<std::string> b = a && row.arguments > 1 ? tokens.next() : std::nullopt;
    if ((row.arguments > 0 && !a) || (row.arguments > 1 && !b)) {
        e.out.lines(1);  // its usage
        expectCwd(e, d);
        return;
    }
    if (auto why = misread(a, b, true)) {
        e.out.text(*why);  // and nothing is sent for the command
        expectCwd(e, d);
        return;
    }
    if (row.word == "CD" || row.word == "RMDIR") keptPrompt.reset();
    e.host += row.code;
    if (row.arguments == 0) e.host += '!';
    if (a) e.host += *a + '!';
    if (b) e.host += *b + '!';
    expectReply(e, d);
}

// A put line; false when it is not to be run at all (`skip`): a pattern or a home folder,
// which would list a real folder, or a file from elsewhere.
bool expectPutLine(Expected& e, DeviceBytes& d, Tokens& tokens, bool& skip) {
    const std::optional<std::string> local = tokens.next();
    const std::optional<std::string> typedRemote = local ? tokens.next() : std::nullopt;
    if (!local) {
        e.out.lines(1);  // its usage
    } else if (auto why = misread(local, typedRemote, false)) {
        e.out.text(*why);
    } else {
        if (local->find_first_of("*?[\\") != std::string::npos || local->starts_with('~')) {
            skip = true;
            return false;
        }
        const std::string remote = typedRemote ? *typedRemote : local->substr(local->rfind('/') + 1);
        const std::optional<std::string> content = localFile(*local, e.files, skip);
        if (skip) return false;
        expectPut(e, d, content, *local, remote);
    }
    expectCwd(e, d);
    return true;
}

// One console line; false after quit, or when the line is not to be run at all
// (`skip`): a put of a file from elsewhere, which is not the fuzzer's to read, and the
// local commands that would act on the fuzzing process (lcd, lls, "!") or list a real
// folder (put's patterns and home folders).
bool expectLine(Expected& e, DeviceBytes& d, std::string_view line, bool& skip) {
    Tokens tokens(line.substr(0, line.find('\0')));  // the interpreter sees a C string
    std::optional<std::string> word = tokens.next();
    if (!word) {
        expectCwd(e, d);
        return true;
    }
    for (char& c : *word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);

    for (const Row& row : kRows) {
        if (*word != row.word) continue;
        expectDeviceRow(e, d, row, tokens);
        return true;
    }
    if (word->starts_with('!') || *word == "LLS") {
        skip = true;
        return false;
    }
    if (*word == "?" || *word == "HELP") {
        e.out.lines(kHelpLines);
        expectCwd(e, d);
    } else if (*word == "GET") {
        const std::optional<std::string> name = tokens.next();
        if (!name)
            e.out.lines(1);  // its usage
        else if (auto why = misread(name, false))
            e.out.text(*why);
        else
            expectGet(e, d, *name);
        expectCwd(e, d);
    } else if (*word == "PUT") {
        if (!expectPutLine(e, d, tokens, skip)) return false;
    } else if (*word == "LCD") {  // it changes the process's folder, which the fuzz build forbids
        skip = true;
        return false;
    } else if (*word == "LPWD") {
        e.out.lines(1);  // the folder, whichever it is
        if (keptPrompt)
            e.reply = *keptPrompt;
        else
            expectCwd(e, d);
    } else if (*word == "QUIT") {
        return false;
    } else {
        e.out.text("Unrecognized command.\n");
        expectCwd(e, d);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<char[]> reply(new char[kReplySize]);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (rest.empty()) return 0;
    const int count = 1 + static_cast<unsigned char>(rest[0]) % 4;
    rest.remove_prefix(1);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const std::string_view device = rest;

    Expected e;
    e.files[kLocal] = kLocalContent;
    keptPrompt.reset();
    bool skip = false;
    DeviceBytes d(device);
    predict(e, [&] {
        for (const std::string& line : lines)
            if (!expectLine(e, d, line, skip)) break;
    });
    if (skip) return -1;  // not run: see expectLine

    writeFile(kLocal, kLocalContent);
    reply[0] = '\0';
    const Exchange ex = converse(device, [&](int port) {
        const NoLocalCalls guard;
        forgetPrompt();  // each input is a session of its own
        for (std::string& line : lines)
            if (processCommand(port, line.data(), reply.get()) == CommandResult::kQuit) break;
    });
    checkRun(ex, e, reply.get());
    return 0;
}
