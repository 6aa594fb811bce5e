# Cross build of the 64-bit Windows DLL with Debian's mingw-w64 compilers.
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex; the win32 variant of this GCC has neither.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Tests run through Wine (ctest prefixes every test executable with it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TS188_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TS188_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TS188_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TS188_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TS188_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TS188_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TS188_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot only; build tools
# (python3, clang, llvm-dlltool) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TS188_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
