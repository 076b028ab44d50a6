# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compiler (the
# posix thread model, which std::thread and GoogleTest's mutexes need):
#
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#   cmake --build build-win32 --target DMQuellix
#
# Test executables run under 32-bit Wine through CTest, in a Wine prefix of
# their own inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUELLIX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELLIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELLIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELLIX_MINGW_TRIPLE}-windres)

# Libraries and headers come from the cross sysroot only; programs (python3,
# wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUELLIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic rounds every double to 53 bits, as x86-64 does, so results
# match the Linux build bit for bit; x87 would keep 64-bit intermediates.
# A 32-bit host calls in with only 4-byte stack alignment: realign on entry
# so that 16-byte spills stay aligned.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")

# The C++ runtime, libgcc and winpthread linked in, so that the module file
# imports nothing but KERNEL32.dll and msvcrt.dll, and the test programs
# need no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Quiet, headless Wine in a fresh prefix under the build folder.
find_program(QUELLIX_WINE NAMES wine)
if(QUELLIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEARCH=win32 WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" ${QUELLIX_WINE})
endif()

# Header-only libraries of the build machine that the target can use as
# they are.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross)
