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

# add_lumeth_test(<name> [PRIVATE_HEADERS] [MAIN <file>] [SOURCES <file>...]
#                 [LIBRARIES <lib>...] [LABELS <label>...])
#
# Builds <name>.cpp (or MAIN) into a GoogleTest program linked to the
# library and registers it with CTest. PRIVATE_HEADERS gives it the
# library's internal headers under src/.
function(add_lumeth_test name)
  cmake_parse_arguments(TEST "PRIVATE_HEADERS" "MAIN" "SOURCES;LIBRARIES;LABELS" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${name})
  if(TEST_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${TEST_LABELS}")
  endif()
endfunction()
