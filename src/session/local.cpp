#include "session/local.h"

#include "console/printer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tidelink {

std::string expandHome(std::string_view name) {
    if (!name.starts_with('~')) return std::string(name);
    const std::size_t slash = std::min(name.find('/'), name.size());
    const std::string user(name.substr(1, slash - 1));
    const char* home = nullptr;
    if (user.empty()) {
        home = std::getenv("HOME");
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

void changeLocalDirectory(std::string_view dir) {
    const bool back = dir == "-";
    if (back && previousDirectory.empty()) {
        std::puts("Could not change the local directory to '-'.");
        printer().warn("-: no earlier local directory in this session\n");
        return;
    }
    const std::string path = back ? previousDirectory : expandHome(dir.empty() ? "~" : dir);
    const std::string before = currentDirectory();
    if (::chdir(path.c_str()) == 0) {
        previousDirectory = before;
        if (back) printLocalDirectory();  // as a shell's "cd -" says where it went
        return;
    }
    const int error = errno;
    std::printf("Could not change the local directory to '%s'.\n", path.c_str());
    printer().warn(formatted("%s: %s\n", path.c_str(), std::strerror(error)));
}

void printLocalDirectory() {
    const std::string path = currentDirectory();
    if (path.empty()) {
        const int error = errno;
        std::puts("Could not tell the local directory.");
        printer().warn(formatted("%s\n", std::strerror(error)));
        return;
    }
    std::printf("Local directory: %s\n", path.c_str());
}

void runShell(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    // system() holds the interrupt keys off this program while the shell runs; "exec"
    // leaves no shell of ours between the user and theirs.
    const int status = std::system(command.empty() ? "exec \"${SHELL:-/bin/sh}\"" : command.c_str());
    if (status == -1) printer().warn(formatted("Could not start a shell: %s\n", std::strerror(errno)));
}

}  // namespace tidelink
