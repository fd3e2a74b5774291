// The end of a session on the line: the device's answer to the disconnect.
#pragma once

namespace tidelink {

// Takes the answer to EX, up to three bytes, into `reply`. Nothing depends on it, so
// it waits at most about a second: a device that was switched off does not keep quit
// from ending. Throws Fatal when the line is found gone.
void readShutdownReply(int port, char* reply);

}  // namespace tidelink
