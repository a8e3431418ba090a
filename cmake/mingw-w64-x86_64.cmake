# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model: std::thread and std::mutex need it). TARVIK_WIN_PREFIX is
# the folder scripts/build-windows built the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT TARVIK_WIN_PREFIX AND DEFINED ENV{TARVIK_WIN_PREFIX})
  set(TARVIK_WIN_PREFIX $ENV{TARVIK_WIN_PREFIX})
endif()
# Kept for try_compile projects, which see only the listed variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVIK_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(TARVIK_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TARVIK_WIN_PREFIX} ${TARVIK_WIN_PREFIX}/qt ${TARVIK_WIN_PREFIX}/qwt)
  set(ENV{PKG_CONFIG_LIBDIR} ${TARVIK_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
