// The line's bit rates as the kernel holds them. Kept apart because the
// kernel's termios2 header cannot share a file with <termios.h>.
#pragma once

namespace testkit {

// Output and input rate in bit/s of the terminal behind fd (for a pty master,
// its slave's settings); 0 when they cannot be read.
unsigned terminalOutputSpeed(int fd);
unsigned terminalInputSpeed(int fd);

}  // namespace testkit
