// The kernel's terminal settings with both speeds as numbers, where its plain termios
// carries them and there is no termios2 (Linux on powerpc). The build names this header
// or kernel_termios2.h to line_driver_linux.cpp.
#pragma once

#include <asm/ioctls.h>
#include <asm/termbits.h>

namespace tidelink::kernel {

using Termios = ::termios;  // the kernel's, with c_ispeed and c_ospeed
inline constexpr auto kGet = TCGETS;
inline constexpr auto kSet = TCSETS;
inline constexpr auto kSetDrained = TCSETSW;  // once written output has gone out

}  // namespace tidelink::kernel
