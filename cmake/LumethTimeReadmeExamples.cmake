# The README's examples, built as programs and run as tests, so that what a
# newcomer copies compiles and does what the text says.

# lumeth_time_readme_examples(<readme> LIBRARIES <lib>...)
#
# Every ```cpp block that follows a line `<!-- example: <name> -->` is
# written to readme_<name>.cpp in the build folder, built against
# LIBRARIES (as C++20) and registered as the test readme_<name>_example,
# with LUMETH_TIME_README_LINK_OPTIONS, if set, as further link options.
function(lumeth_time_readme_examples readme)
  cmake_parse_arguments(E "" "" "LIBRARIES" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
  file(READ "${readme}" rest)
  set(marker "<!-- example: ")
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
    string(FIND "${rest}" "```cpp\n" at)
    math(EXPR at "${at} + 7")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} code)
    math(EXPR end "${end} + 3")
    string(SUBSTRING "${rest}" ${end} -1 rest)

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
