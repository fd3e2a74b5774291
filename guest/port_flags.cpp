// The guest's look at a serial port's driver flags (TIOCGSERIAL), which sysfs shows for
// the 8250 only: printed in hex as /sys/class/tty/ttyS*/flags writes them ("0x2000" is
// the low-latency flag). Opening a port that tidelink holds exclusive needs root, which
// the guest's checks are.
//   port-flags /dev/ttyUSB0
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: port-flags PORT\n", stderr);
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
    std::printf("0x%x\n", static_cast<unsigned>(serial.flags));
    return ::close(fd) == 0 ? 0 : 1;
}
