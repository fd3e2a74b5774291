# The program's warning set, in one place for the main build and the fuzz build.
set(TIDELINK_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Wformat=2 -Wundef)
