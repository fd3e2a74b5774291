// The end of a session on the line: the device's answer to the disconnect.
#pragma once

namespace tidelink {

// Takes the answer to EX, up to three bytes, into `reply`. Nothing depends on it, so
// it waits at most about a second: a device that was switched off does not keep quit
// from ending. A device that hangs up instead has answered as well: the run ends as
// after any answer.
void readShutdownReply(int port, char* reply);

}  // namespace tidelink
