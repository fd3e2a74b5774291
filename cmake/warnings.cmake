# The program's warning set, in one place for the main build and the fuzz build.
set(TIDELINK_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Wformat=2 -Wundef)
# g++ 12's optimizer takes a string built as "x" + s for an overlapping copy and warns
# of it as a restrict fault in Release builds (fixed in g++ 13): only noise there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TIDELINK_WARNINGS -Wno-restrict)
endif()
