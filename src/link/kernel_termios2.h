// The kernel's terminal settings with both speeds as numbers, where they come as
// termios2 with requests of their own (most Linux architectures). The build names this
// header or kernel_termios_plain.h to line_driver_linux.cpp.
#pragma once

// The kernel's own headers: the C library's <sys/ioctl.h> does not bring the termios2
// requests everywhere (musl has none of them).
#include <asm/ioctls.h>
#include <asm/termbits.h>

namespace tidelink::kernel {

using Termios = ::termios2;
inline constexpr auto kGet = TCGETS2;
inline constexpr auto kSet = TCSETS2;
inline constexpr auto kSetDrained = TCSETSW2;  // once written output has gone out

}  // namespace tidelink::kernel
