# ambertide_library(NAME SOURCES ... DEPS ...): one library per package folder, with its
# unit tests (files ending in _test.cpp) collected into one test executable. NO_TESTS: a second library of
# the same folder, whose tests are in the folder's main test executable. Tests that need a POSIX system (shell
# scripts as stand-in programs, fork, signals, mode bits) live in files ending in _posix_test.cpp, which the
# Windows build leaves out; the rest run there too, under Wine.
function(ambertide_library name)
  cmake_parse_arguments(ARG "NO_TESTS" "" "SOURCES;DEPS;TEST_DEPS;TEST_DIRS" ${ARGN})
  set(target ambertide_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # Every library, for targets that may use any of them (the fuzz targets).
  set_property(GLOBAL APPEND PROPERTY AMBERTIDE_LIBRARIES ${target})
  if(AMBERTIDE_TESTS AND NOT ARG_NO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(dir ${ARG_TEST_DIRS})
      file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
      list(APPEND tests ${more})
    endforeach()
    if(WIN32)
      list(FILTER tests EXCLUDE REGEX "_posix_test\\.cpp$")
    endif()
    if(tests)
      add_executable(${target}_test ${tests})
      target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      if(WIN32)
        # Under Wine (the Windows build's emulator) every process start costs about half a second: each
        # suite runs as one test, and its output names any test that failed.
        add_test(NAME ${target}_test COMMAND ${target}_test)
        set_tests_properties(${target}_test PROPERTIES LABELS unit)
      else()
        gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 5 PROPERTIES LABELS unit)
      endif()
    endif()
  endif()
endfunction()
