#include "session/fatal_end.h"

#include "console/printer.h"
#include "link/open_posix.h"
#include "trace/trace.h"

namespace tidelink {

int endFatally(const Fatal& fatal) {
    printer().warn(fatal.what());
    // The trace first: putting the line back waits for its last bytes to go out.
    stopTrace();
    releaseOmnigo(Unsent::kDrain);
    return 1;
}

}  // namespace tidelink
