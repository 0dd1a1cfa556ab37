# Cross toolchain for the Windows x64 build: Debian's mingw-w64 (posix thread model, so std::thread
# works), tests run through wine64.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMX_WIN_PREFIX=<deps prefix> ...
# MX_WIN_PREFIX is the library prefix that scripts/windows/deps.sh prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix names on purpose: the plain names may point at the win32 thread model variant.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MX_WIN_PREFIX)

# Libraries, headers and package configs come from mingw's own tree and the deps prefix only;
# programs (pkg-config, wine, perl) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MX_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(MX_WIN_PREFIX)
  # pkg-config ignores CMAKE_FIND_ROOT_PATH: without this it would hand out the host's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR}
      "${MX_WIN_PREFIX}/lib/pkgconfig:${MX_WIN_PREFIX}/share/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
  # Only static libraries are built into the prefix. libssl is mxsandbox's alone: the programs'
  # own TLS is Schannel's job.
  set(OPENSSL_ROOT_DIR "${MX_WIN_PREFIX}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # Boost is header-only for us: the prefix holds a directory with just a `boost` link to the
  # host's headers, so the host's /usr/include never lands on the include path.
  set(BOOST_INCLUDEDIR "${MX_WIN_PREFIX}/boost-include")
endif()

# ctest and gtest_discover_tests run the .exe files through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
