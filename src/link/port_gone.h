// Whether a line that failed was unplugged. A USB adapter pulled out hangs up its port
// as a far end that closes would, and the kernel takes its device node away with it;
// only the node tells the two apart. openOmnigo notes the port it opened, and the
// message of a lost line asks whether that port is gone.
#pragma once

#include <string>

namespace tidelink {

// Notes the port now open on `fd` under `path`: its device number, and whether its
// node's going away means it was unplugged. A pseudo-terminal's node goes with its
// master, which is the far end closing, so for one that counts only where `realPort`
// (a test's stand-in for a cable) says so.
void notePort(int fd, const std::string& path, bool realPort);

// The port is closed: nothing is asked of it any more. Async-signal-safe.
void forgetPort();

// The path of the noted port when the line failed with `err` (0: end of file) because
// the port is gone: the name the user gave no longer leads to the device opened, or
// the driver says it has none (ENODEV). "" otherwise, also when no port is noted.
std::string gonePort(int err);

}  // namespace tidelink
