# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work), static executables that import only system DLLs, tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(YOL_WINDOWS_TARGET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${YOL_WINDOWS_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${YOL_WINDOWS_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${YOL_WINDOWS_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${YOL_WINDOWS_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the PE header: the same sources give the same executables (the zip is reproducible).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# ctest and gtest_discover_tests run the test program through this. A wine prefix of the build
# tree's own keeps the user's ~/.wine out of it.
find_program(YOL_WINE NAMES wine64 wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all ${YOL_WINE})
