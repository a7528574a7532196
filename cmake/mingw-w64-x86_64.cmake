# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain, the POSIX-threads
# variant (std::thread and std::mutex need it). Used by scripts/build-windows.sh for the tool
# and for the libraries it builds from source (snappy, googletest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Look for libraries and headers only in the toolchain's root and the folders named in
# CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH (the cross-built dependencies), never in the build
# machine's /usr; programs are the build machine's.
# LEVELDB_WINDOWS_PREFIX (an environment variable, so that CMake's own trial builds see it too)
# is where scripts/build-windows.sh installs the cross-built libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(DEFINED ENV{LEVELDB_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{LEVELDB_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry the C and C++ runtimes and winpthreads inside them, so that they run on
# a Windows machine without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
