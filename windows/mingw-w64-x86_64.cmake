# CMake toolchain file: Windows 64-bit (x86_64) through Debian's mingw-w64 cross compilers.
# The -posix variants are used: they ship std::thread/std::mutex (winpthreads), which Qt needs.
# Used for the Qt build (windows/build-qt) and for building programs against that Qt
# (the cached Qt's bin/qt-cmake chain-loads it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VELMOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VELMOR_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${VELMOR_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${VELMOR_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Look for headers and libraries in the target sysroot (and in what CMAKE_PREFIX_PATH /
# CMAKE_FIND_ROOT_PATH add, e.g. the cross Qt), programs on the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VELMOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
