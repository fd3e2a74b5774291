// The commands that work on the host: its current directory, a listing, a shell, and
// the local names that put and lcd take (a leading "~" and, for put, a pattern).
//
// The fuzz build links this module like the rest but must never change its process's
// directory, list real folders or start a shell: chdir, glob and posix_spawn are the
// calls made here, and fuzz/CMakeLists.txt wraps exactly those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidelink {

// `name` with a leading "~" or "~user" before a "/" or the end replaced by that home
// folder, as a shell does; unchanged when there is no such user or no home.
std::string expandHome(std::string_view name);

// The local files that `pattern` names once its "~" is expanded: every match of a
// pattern with "*", "?" or "[" in it, sorted. A "\\" takes the character after it as
// itself ("a\\[1\\].txt" names a[1].txt alone). A pattern without those characters,
// or one that matches nothing, names the one file of its name, escapes read.
std::vector<std::string> localMatches(std::string_view pattern);

// `name` as a pattern that names it alone: "*", "?", "[", "]" and "\\" escaped.
std::string patternEscaped(std::string_view name);

// The name that a pattern without wildcards names: each "\\" taken off the
// character after it.
std::string patternUnescaped(std::string_view pattern);

// Makes `dir` (with its "~" expanded) the current folder, as a shell's cd does: the
// home folder when `dir` is empty, and for "-" the folder before the last change,
// which is then printed. When it cannot, says so on standard output and why on
// standard error, and returns false.
bool changeLocalDirectory(std::string_view dir);

// Prints the current folder as "Local directory: PATH"; false when it cannot tell.
bool printLocalDirectory();

// Where a shell command's standard input comes from: this program's own (a person at
// a terminal), or /dev/null when the commands come from standard input, which the
// child must not read from under them. Set once, before the first command.
enum class ShellInput { kConsole, kNull };
void setShellInput(ShellInput input);

// Runs `command` with /bin/sh, or the user's shell ($SHELL) for an empty command, and
// waits for it. The console's interrupt key then belongs to the shell's commands: it
// stops them, not this program. The child starts with SIGPIPE and SIGXFSZ at their
// defaults, whatever this program does with them. A shell of the user's own needs a
// terminal: with ShellInput::kNull it is refused, on standard output. Returns whether
// the command ran and ended with exit status 0.
bool runShell(const std::string& command);

}  // namespace tidelink
