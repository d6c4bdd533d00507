# Cross build for 64-bit Windows with Debian's mingw-w64 (g++ with POSIX threads).
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake ... (scripts/build_windows.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTRUN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTRUN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTRUN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTRUN_MINGW_TRIPLET}-windres)
set(CMAKE_STRIP /usr/bin/${VELTRUN_MINGW_TRIPLET}-strip)

# Libraries and headers come from the mingw sysroot only; programs (npm, makensis) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELTRUN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (tests/windows/wine_run.sh sets up the prefix and display).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh)
