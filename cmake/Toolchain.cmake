# Compiler settings shared by every target: warnings, sanitizers, ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Boost.Asio and coroutines compile much faster without heavy debug info.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-g1)
endif()

if(AMBERTIDE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -O1 -g1)
  # g++ 12 reports coroutine frames falsely under ASan; the check stays on elsewhere.
  add_compile_options(-Wno-mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()

if(AMBERTIDE_TSAN)
  if(AMBERTIDE_SANITIZE)
    message(FATAL_ERROR "AMBERTIDE_TSAN and AMBERTIDE_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not model std::atomic_thread_fence (g++ warns with -Wtsan). Asio's fenced blocks
  # only order handler memory that its scheduler's mutex orders as well, so they are left out; the fence in
  # Asio's reference counts stays, and the warning about it is silenced.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-Wno-tsan)
  # As under ASan, g++ reports coroutine frames falsely here.
  add_compile_options(-Wno-mismatched-new-delete)
endif()

# Coverage for AFL++ (fuzz/afl_coverage.cpp turns g++'s trace-pc calls into AFL++ edges; trace-cmp feeds its
# comparison logging).
if(AMBERTIDE_FUZZ)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
endif()

add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)

# The version string printed by -version, sent as User-Agent and reported by /healthz.
add_compile_definitions(AMBERTIDE_VERSION="${PROJECT_VERSION}")
