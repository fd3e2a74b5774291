/*
 * Each wrapper checks one flag, set for the lifetime of a NoLocalCalls: while it is set the call
 * aborts through fail, otherwise the arguments go unchanged to the real function.
 */
#include "local_calls.h"

#include "harness.h"

#include <glob.h>
#include <spawn.h>

extern "C" {
int __real_chdir(const char* path);
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
int __real_glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* found);
}

namespace tidelink::fuzz {

namespace {
// A flag and not a count, so guards must not nest: the first one destroyed lifts the ban.
bool forbidden = false;
}

NoLocalCalls::NoLocalCalls() { forbidden = true; }
NoLocalCalls::~NoLocalCalls() { forbidden = false; }

}  // namespace tidelink::fuzz

using tidelink::fuzz::fail;
using tidelink::fuzz::forbidden;

extern "C" {

// converse itself enters the scratch folder with chdir, so a guard has to be created inside the
// code it runs, not around it.
int __wrap_chdir(const char* path) {
    if (forbidden) fail("the program changed its directory to '%s'", path);
    return __real_chdir(path);
}

int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    // With argv {"sh", "-c", "ls"}, argv[2] is the command "ls"; reading it needs at least two
    // arguments before the closing null.
    if (forbidden) fail("the program started '%s' for '%s'", path, argv[2] != nullptr ? argv[2] : "(null)");
    return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
}

int __wrap_glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* found) {
    if (forbidden) fail("the program listed a real folder for the pattern '%s'", pattern);
    return __real_glob(pattern, flags, onError, found);
}

}  // extern "C"
