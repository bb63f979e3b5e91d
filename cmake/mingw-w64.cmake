# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the POSIX threads flavour, which
# std::thread needs), and runs what the build runs (test discovery, the tests) under wine64:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVENPOST_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVENPOST_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVENPOST_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVENPOST_MINGW_PREFIX}-windres)

# Headers and libraries only from the cross environment; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVENPOST_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program carries its C and C++ run-time (and winpthreads): an .exe runs on any
# Windows, and under wine, without DLLs copied beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian has no GoogleTest built for mingw: its package config here builds it from the
# sources in /usr/src/googletest inside the build folder.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-gtest CACHE PATH "GoogleTest built from source")

find_program(RAVENPOST_WINE64 NAMES wine64 HINTS /usr/lib/wine /usr/lib64/wine
  DOC "wine64, which runs the Windows programs the build makes")
if(RAVENPOST_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVENPOST_WINE64})
endif()
