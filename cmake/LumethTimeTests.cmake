# The tests' registration helper, shared by the library's tests and those of
# its companion modules.

# Included by each tests folder: the imported GoogleTest targets are visible
# only in the folder that finds them.

find_package(GTest 1.10 REQUIRED)
find_package(Threads REQUIRED)

# add_lumeth_test(<name> [PRIVATE_HEADERS] [SOURCES <file>...]
#                 [LIBRARIES <lib>...] [LABELS <label>...])
#
# Builds <name>.cpp into a GoogleTest program linked to the library and
# registers it with CTest. PRIVATE_HEADERS gives it the library's internal
# headers under src/.
function(add_lumeth_test name)
  cmake_parse_arguments(TEST "PRIVATE_HEADERS" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${name}.cpp ${TEST_SOURCES})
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
