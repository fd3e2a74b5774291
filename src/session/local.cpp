#include "session/local.h"

#include "console/printer.h"
#include "console/shown.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX names it, but not every system declares it (macOS leaves it to crt_externs.h).
extern char** environ;

namespace tidelink {

namespace {

ShellInput shellInput = ShellInput::kConsole;

// Starts `text` with /bin/sh -c and waits for it; returns its wait status, or -1 when
// it could not start (said on standard error).
int spawnShell(const std::string& text) {
    // The interrupt keys belong to the child while it runs: this program ignores them
    // meanwhile, and the child gets them at their defaults unless they came ignored
    // (a run in the background). SIGPIPE and SIGXFSZ, which this program ignores for
    // itself, go back to their defaults: an ignored signal stays ignored across exec,
    // and `yes | head -1` would end in "Broken pipe".
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldInt {};
    struct sigaction oldQuit {};
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (oldInt.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (oldQuit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);

    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (shellInput == ShellInput::kNull)
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string command = text;
    char* argv[] = {sh, dashC, command.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    int status = -1;
    if (error != 0) {
        printer().warn(formatted("Could not start a shell: %s\n", std::strerror(error)));
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

}  // namespace

std::string expandHome(std::string_view name) {
    if (!name.starts_with('~')) return std::string(name);
    // Without a "/" find gives npos, which min cuts to the length: "~bob/x" gives 4 and user
    // "bob", a bare "~" gives 1 and an empty user.
    const std::size_t slash = std::min(name.find('/'), name.size());
    const std::string user(name.substr(1, slash - 1));
    const char* home = nullptr;
    if (user.empty()) {
        home = std::getenv("HOME");
        // An empty HOME counts as unset, so the password database decides.
        if (home == nullptr || *home == '\0') {
            const passwd* me = ::getpwuid(::getuid());
            home = me != nullptr ? me->pw_dir : nullptr;
        }
    } else if (const passwd* them = ::getpwnam(user.c_str()); them != nullptr) {
        home = them->pw_dir;
    }
    if (home == nullptr) return std::string(name);
    return home + std::string(name.substr(slash));
}

std::string patternEscaped(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string patternUnescaped(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out += pattern[i];
    }
    return out;
}

std::vector<std::string> localMatches(std::string_view pattern) {
    std::string expanded = expandHome(pattern);
    if (expanded.find_first_of("*?[\\") == std::string::npos) return {expanded};
    glob_t found {};
    std::vector<std::string> names;
    if (::glob(expanded.c_str(), 0, nullptr, &found) == 0)
        names.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    ::globfree(&found);
    if (names.empty()) names.push_back(patternUnescaped(expanded));  // taken as a plain name
    return names;
}

namespace {

// The folder the session was in before the last lcd that worked, for "lcd -".
std::string previousDirectory;

// The current folder's path, or empty with errno set.
std::string currentDirectory() {
    std::string path(256, '\0');
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) return {};
        path.resize(path.size() * 2);
    }
    path.resize(std::strlen(path.c_str()));
    return path;
}

}  // namespace

bool changeLocalDirectory(std::string_view dir) {
    const bool back = dir == "-";
    if (back && previousDirectory.empty()) {
        std::puts("Could not change the local directory to '-'.");
        printer().warn("-: no earlier local directory in this session\n");
        return false;
    }
    const std::string path = back ? previousDirectory : expandHome(dir.empty() ? "~" : dir);
    const std::string before = currentDirectory();
    if (::chdir(path.c_str()) == 0) {
        previousDirectory = before;
        // A shell's "cd -" says where it went, and so does this one.
        return !back || printLocalDirectory();
    }
    const int error = errno;
    std::printf("Could not change the local directory to '%s'.\n", shownLine(path).c_str());
    printer().warn(formatted("%s: %s\n", path.c_str(), std::strerror(error)));
    return false;
}

bool printLocalDirectory() {
    const std::string path = currentDirectory();
    if (path.empty()) {
        const int error = errno;
        std::puts("Could not tell the local directory.");
        printer().warn(formatted("%s\n", std::strerror(error)));
        return false;
    }
    std::printf("Local directory: %s\n", shownLine(path).c_str());
    return true;
}

void setShellInput(ShellInput input) { shellInput = input; }

bool runShell(const std::string& command) {
    if (command.empty() && shellInput == ShellInput::kNull) {
        // It would read the commands after this one as its own.
        std::puts("A shell needs a terminal: the commands come from standard input.");
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // "exec" leaves no shell of ours between the user and theirs.
    const int status = spawnShell(command.empty() ? "exec \"${SHELL:-/bin/sh}\"" : command);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tidelink
