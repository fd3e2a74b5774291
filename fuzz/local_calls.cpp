/*
 * Forbids the calls that would act on the fuzzing process itself while a guard object lives. The
 * wrappers share one flag: when it is set they report through fail, which aborts before the real
 * call is reached, and otherwise they pass the arguments straight on. converse calls chdir itself
 * on the way in, so a guard has to be created inside the code it runs.
 */
#include "local_calls.h"

#include "harness.h"

#include <glob.h>

extern "C" {
int __real_chdir(const char* path);
int __real_system(const char* command);
int __real_glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* found);
}

namespace tidelink::fuzz {

namespace {
bool forbidden = false;
}

// A plain flag, not a count: the first guard to be destroyed lifts the ban, so keep no two alive
// at once.
NoLocalCalls::NoLocalCalls() { forbidden = true; }
NoLocalCalls::~NoLocalCalls() { forbidden = false; }

}  // namespace tidelink::fuzz

using tidelink::fuzz::fail;
using tidelink::fuzz::forbidden;

extern "C" {

int __wrap_chdir(const char* path) {
    if (forbidden) fail("the program changed its directory to '%s'", path);
    return __real_chdir(path);
}

int __wrap_system(const char* command) {
    // system accepts a null command, which only asks whether a shell exists, and %s must not be
    // given a null pointer.
    if (forbidden) fail("the program started a shell for '%s'", command != nullptr ? command : "(null)");
    return __real_system(command);
}

int __wrap_glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* found) {
    if (forbidden) fail("the program listed a real folder for the pattern '%s'", pattern);
    return __real_glob(pattern, flags, onError, found);
}

}  // extern "C"
