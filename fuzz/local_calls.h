// The fuzz build's stand-ins for what the local commands do to the fuzzing process
// itself: lcd changes its directory, lls and "!" start a shell, and put's patterns
// list real folders. The calls behind them (chdir, posix_spawn, glob) are wrapped at link
// time (CMakeLists.txt); while a NoLocalCalls lives, reaching one is a finding and it
// is not done. The models never run such a line, so the program must not either.
#pragma once

namespace tidelink::fuzz {

class NoLocalCalls {
public:
    NoLocalCalls();
    ~NoLocalCalls();
    NoLocalCalls(const NoLocalCalls&) = delete;
    NoLocalCalls& operator=(const NoLocalCalls&) = delete;
};

}  // namespace tidelink::fuzz
