# The program's core sources, relative to src/, for every build that compiles them:
# the main build's tidelink_core and the fuzz build, which swaps the line for one in
# memory. The console's line reader and the version are each build's own choice.
set(TIDELINK_LINE_SOURCE link/line.cpp)
set(TIDELINK_CORE_SOURCES
  console/printer.cpp
  console/shown.cpp
  link/open_posix.cpp
  link/port_gone.cpp
  link/port_list.cpp
  link/reply.cpp
  link/termios_speed.cpp
  link/line_texts.cpp
  process/end_duties.cpp
  process/signal_safe.cpp
  session/command_source.cpp
  session/commands.cpp
  session/completion.cpp
  session/console.cpp
  session/edit_text.cpp
  session/ends.cpp
  session/first_contact.cpp
  session/line_at_prompt.cpp
  session/local.cpp
  session/options.cpp
  session/prompt.cpp
  session/tidelink.cpp
  trace/decoder.cpp
  trace/text_sink.cpp
  trace/trace.cpp
  trace/writer.cpp
  transfer/local_file.cpp
  transfer/open_reason.cpp
  transfer/progress.cpp
  transfer/stale_part.cpp
  transfer/transfer.cpp
)

# The signals that end a run: Linux has a few more that end a process by default.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND TIDELINK_CORE_SOURCES process/end_signals_linux.cpp)
else()
  list(APPEND TIDELINK_CORE_SOURCES process/end_signals_posix.cpp)
endif()

# The serial driver's requests: on Linux through the kernel's own termios, which holds
# any rate as a number.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND TIDELINK_CORE_SOURCES link/line_driver_linux.cpp link/line_driver_libc.cpp link/uart_divisor.cpp)
  # termios2 and its requests where the kernel has them; Linux on powerpc has none, and
  # its plain kernel termios carries the speeds instead.
  include(CheckCXXSymbolExists)
  check_cxx_symbol_exists(TCGETS2 "asm/ioctls.h;asm/termbits.h" TIDELINK_HAVE_TCGETS2)
  if(TIDELINK_HAVE_TCGETS2)
    set(kernel_termios link/kernel_termios2.h)
  else()
    set(kernel_termios link/kernel_termios_plain.h)
  endif()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/link/line_driver_linux.cpp PROPERTIES
    COMPILE_DEFINITIONS "TIDELINK_KERNEL_TERMIOS=\"${kernel_termios}\"")
else()
  # Elsewhere POSIX termios, and the rate in the system's own way: macOS takes rates
  # past 230400 through IOSSIOSPEED, the BSDs any rate as the speed value itself.
  list(APPEND TIDELINK_CORE_SOURCES link/line_driver_termios.cpp)
  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    list(APPEND TIDELINK_CORE_SOURCES link/line_driver_macos.cpp)
  elseif(CMAKE_SYSTEM_NAME MATCHES "^(FreeBSD|NetBSD|OpenBSD|DragonFly)$")
    list(APPEND TIDELINK_CORE_SOURCES link/line_driver_bsd.cpp)
  else()
    list(APPEND TIDELINK_CORE_SOURCES link/line_driver_posix.cpp)
  endif()
endif()
