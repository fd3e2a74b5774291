# The program's core sources, relative to src/, for every build that compiles them:
# the main build's tidelink_core and the fuzz build, which swaps the line for one in
# memory. The console's line reader and the version are each build's own choice.
set(TIDELINK_LINE_SOURCE link/line.cpp)
set(TIDELINK_CORE_SOURCES
  link/open_posix.cpp
  link/ports.cpp
  link/reply.cpp
  link/line_texts.cpp link/trace.cpp
  session/commands.cpp
  session/console.cpp
  session/first_contact.cpp
  session/local.cpp
  session/tidelink.cpp
  transfer/interrupt.cpp
  transfer/open_reason.cpp
  transfer/progress.cpp
  transfer/transfer.cpp
)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND TIDELINK_CORE_SOURCES link/port_linux.cpp)
else()
  list(APPEND TIDELINK_CORE_SOURCES link/port_posix.cpp)
endif()
