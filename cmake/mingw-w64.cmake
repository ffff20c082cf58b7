# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix-threads variant, for std::thread and
# C++23). The Windows libraries come from scripts/windows-deps, whose cache directory is
# AMBERTIDE_WIN_DEPS (passed by the windows preset or set in the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT AMBERTIDE_WIN_DEPS AND DEFINED ENV{AMBERTIDE_WIN_DEPS})
  set(AMBERTIDE_WIN_DEPS "$ENV{AMBERTIDE_WIN_DEPS}")
endif()
if(NOT AMBERTIDE_WIN_DEPS)
  message(FATAL_ERROR "AMBERTIDE_WIN_DEPS is not set: run scripts/windows-deps and pass the directory it prints")
endif()
# try_compile projects see the same toolchain and need the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AMBERTIDE_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${AMBERTIDE_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${AMBERTIDE_WIN_DEPS}")
set(OPENSSL_ROOT_DIR "${AMBERTIDE_WIN_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config sees only the cross-built libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${AMBERTIDE_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe per program: no libstdc++, libgcc or winpthread DLLs to ship beside it.
# In C++23 mode mingw-w64's g++ 12 emits std::type_info::operator== inline while its static libstdc++
# also defines it; the two are the same function, so the duplicate is allowed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Test executables (gtest discovery, ctest) run under Wine with a prefix of this build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;--prefix;${CMAKE_BINARY_DIR}/wineprefix")
