// The guest's look at a serial port's driver flags (TIOCGSERIAL), which sysfs shows for
// the 8250 only: printed in hex as /sys/class/tty/ttyS*/flags writes them ("0x2000" is
// the low-latency flag). Opening a port that tidelink holds exclusive needs root, which
// the guest's checks are.
//   port-flags /dev/ttyUSB0
// With FLAGS after the port it sets them (TIOCSSERIAL), as a user's setserial would:
//   port-flags /dev/ttyS1 0x2040
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: port-flags PORT [FLAGS]\n", stderr);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        std::perror("TIOCGSERIAL");
        return 1;
    }
    if (argc == 3) {
        serial.flags = static_cast<int>(std::strtoul(argv[2], nullptr, 0));
        if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) {
            std::perror("TIOCSSERIAL");
            return 1;
        }
        return ::close(fd) == 0 ? 0 : 1;
    }
    std::printf("0x%x\n", static_cast<unsigned>(serial.flags));
    return ::close(fd) == 0 ? 0 : 1;
}
