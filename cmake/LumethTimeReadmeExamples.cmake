# The README's examples, built as programs and run as tests, so that what a
# newcomer copies compiles and does what the text says.

# lumeth_time_readme_examples(<readme> [MARKER <word>] LIBRARIES <lib>...)
#
# Every ```cpp block that follows a line `<!-- example: <name> -->` (or
# `<!-- <MARKER>: <name> -->`) is written to readme_<name>.cpp in the build
# folder, built against LIBRARIES (as C++20) and registered as the test
# readme_<name>_example, with LUMETH_TIME_README_LINK_OPTIONS, if set, as
# further link options. A marker `<!-- example: <name> needs <VARIABLE> -->`
# is built only where the CMake variable is true, for a part that a build
# may leave out.
function(lumeth_time_readme_examples readme)
  cmake_parse_arguments(E "" "MARKER" "LIBRARIES" ${ARGN})
  if(NOT E_MARKER)
    set(E_MARKER example)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
  file(READ "${readme}" rest)
  set(marker "<!-- ${E_MARKER}: ")
  string(LENGTH "${marker}" marker_length)
  # Walked with FIND and SUBSTRING: the code holds semicolons, which a
  # CMake list would split at.
  while(TRUE)
    string(FIND "${rest}" "${marker}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + ${marker_length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" " -->" end)
    string(SUBSTRING "${rest}" 0 ${end} name)
    set(needs "")
    if(name MATCHES "^([^ ]+) needs ([A-Za-z0-9_]+)$")
      set(name "${CMAKE_MATCH_1}")
      set(needs "${CMAKE_MATCH_2}")
    endif()
    string(FIND "${rest}" "```cpp\n" at)
    math(EXPR at "${at} + 7")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} code)
    math(EXPR end "${end} + 3")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    if(needs AND NOT ${needs})
      continue()
    endif()

    set(source "${CMAKE_CURRENT_BINARY_DIR}/readme_${name}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "${code}" @ONLY)
    set(target readme_${name}_example)
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${E_LIBRARIES})
    target_compile_features(${target} PRIVATE cxx_std_20)
    if(COMMAND lumeth_time_target_warnings)
      lumeth_time_target_warnings(${target})
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      # Outside the project (the install check): the usual warnings.
      target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    endif()
    if(LUMETH_TIME_README_LINK_OPTIONS)
      target_link_options(${target} PRIVATE ${LUMETH_TIME_README_LINK_OPTIONS})
    endif()
    add_test(NAME ${target} COMMAND ${target})
  endwhile()
endfunction()
