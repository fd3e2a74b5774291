// The line's bit rates as the kernel holds them (Linux). Kept apart because the
// kernel's termios headers cannot share a file with <termios.h>.
#pragma once

namespace testkit {

// Output and input rate in bit/s of the terminal behind fd (for a pty master,
// its slave's settings); 0 when they cannot be read.
unsigned terminalOutputSpeed(int fd);
unsigned terminalInputSpeed(int fd);

// Sets the two rates apart through the arbitrary-rate interface, as another program
// may leave a port: each by its termios code where it has one (9600, 19200, 38400,
// 57600, 115200), as a number otherwise. False when the kernel refuses.
bool setTerminalSpeeds(int fd, unsigned input, unsigned output);

}  // namespace testkit
