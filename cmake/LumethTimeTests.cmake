# The tests' registration helper, shared by the library's tests and those of
# its companion modules. Included once, by the top level, so that the
# GoogleTest targets it finds are seen by every folder below it.

include_guard(GLOBAL)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # No GoogleTest is installed for the target: Debian's sources
  # (/usr/src/googletest, package googletest), built here for it, once.
  if(NOT TARGET gtest)
    set(LUMETH_TIME_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest's sources, built for the Windows cross-build")
    if(NOT EXISTS "${LUMETH_TIME_GTEST_SOURCE_DIR}/CMakeLists.txt")
      message(FATAL_ERROR "The Windows tests build GoogleTest from its sources, "
        "not found in ${LUMETH_TIME_GTEST_SOURCE_DIR} (Debian: sudo apt-get install googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory("${LUMETH_TIME_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest"
      EXCLUDE_FROM_ALL SYSTEM)
    # Newer sources name their targets GTest:: themselves.
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
else()
  find_package(GTest 1.10 REQUIRED)
endif()
find_package(Threads REQUIRED)
include(GoogleTest)

# add_lumeth_test(<name> [PRIVATE_HEADERS] [MAIN <file>] [SOURCES <file>...]
#                 [LIBRARIES <lib>...] [LABELS <label>...]
#                 [PROPERTIES <property> <value>...])
#
# Builds <name>.cpp (or MAIN) into a GoogleTest program linked to the
# library and registers each of its test cases with CTest as
# <name>.<Suite>.<Case>, with the LABELS and PROPERTIES given, so that one
# case can be left out where it cannot run. The cases are listed when the
# tests run (under the emulator when cross-building), not when they are
# built. PRIVATE_HEADERS gives it the library's internal headers under
# src/.
function(add_lumeth_test name)
  cmake_parse_arguments(TEST "PRIVATE_HEADERS" "MAIN" "SOURCES;LIBRARIES;LABELS;PROPERTIES"
    ${ARGN})
  if(NOT TEST_MAIN)
    set(TEST_MAIN ${name}.cpp)
  endif()
  add_executable(${name} ${TEST_MAIN} ${TEST_SOURCES})
  target_link_libraries(${name} PRIVATE
    Lumeth::Time GTest::gtest GTest::gtest_main Threads::Threads ${TEST_LIBRARIES})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
    "${PROJECT_SOURCE_DIR}/tests")
  if(TEST_PRIVATE_HEADERS)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  endif()
  set_target_properties(${name} PROPERTIES CXX_EXTENSIONS OFF)
  lumeth_time_target_warnings(${name})
  set(properties ${TEST_PROPERTIES})
  if(TEST_LABELS)
    list(LENGTH TEST_LABELS count)
    if(count GREATER 1)
      message(FATAL_ERROR "add_lumeth_test(${name}): one label at most, not ${TEST_LABELS}")
    endif()
    list(APPEND properties LABELS ${TEST_LABELS})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()
