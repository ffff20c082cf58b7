# Third-party libraries, all from Debian packages installed by scripts/bootstrap.
set(Boost_NO_WARN_NEW_VERSIONS ON)
if(WIN32)
  # The Windows build (cmake/mingw-w64.cmake) links the libraries cross-built by scripts/windows-deps. Boost
  # stays header-only: the build sees Debian's headers through a directory holding only them, so that no
  # Linux system header comes into the Windows build.
  set(boost_only "${CMAKE_BINARY_DIR}/boost-headers")
  file(MAKE_DIRECTORY "${boost_only}")
  file(CREATE_LINK /usr/include/boost "${boost_only}/boost" SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${boost_only}"
                        INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  # Windows 10 and later.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  # Every thread gets the stack a Linux thread has (8 MiB, reserved, not committed): the JSON readers
  # accept nesting 10,000 deep, which overflows Windows' default of 1 MiB and would end the process.
  add_link_options(-Wl,--stack,8388608)
else()
  find_package(Boost 1.81 EXACT REQUIRED)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(AMBERTIDE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WIN32)
  # The Windows libraries are static: libzip's own libraries come with it.
  set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${AMBERTIDE_WIN_DEPS}/lib/libz.a")
endif()
# The hook command starts for each tool call of an assistant, and resolving the symbols of libstdc++, RE2
# and utf8proc at every start was a third of its start-up: the release programs carry those libraries.
# OpenSSL stays shared, so that the system's security updates reach it.
if(AMBERTIDE_STATIC_RUNTIME AND NOT WIN32)
  find_library(RE2_STATIC_LIBRARY libre2.a REQUIRED)
  find_library(UTF8PROC_STATIC_LIBRARY libutf8proc.a REQUIRED)
  set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES "${RE2_STATIC_LIBRARY};Threads::Threads")
  set_property(TARGET PkgConfig::UTF8PROC PROPERTY INTERFACE_LINK_LIBRARIES "${UTF8PROC_STATIC_LIBRARY}")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
