# The examples of the README and of the guides in docs/, built as programs
# and run as tests, so that what a newcomer copies compiles and does what
# the text says.

# lumeth_time_readme_examples(<readme> [MARKER <word>] LIBRARIES <lib>...)
#
# Reads <readme> and every guide docs/*.md in the folder that holds it.
# Every ```cpp block that follows a line `<!-- example: <name> -->` (or
# `<!-- <MARKER>: <name> -->`) is written to <page>_<name>.cpp in the build
# folder, built against LIBRARIES (as C++20) and registered as the test
# <page>_<name>_example, where <page> is `readme` for the README and the
# guide's file name without `.md` otherwise (`scheduling_repeating_example`),
# with LUMETH_TIME_README_LINK_OPTIONS, if set, as further link options. A
# marker `<!-- example: <name> needs <VARIABLE> -->` is built only where the
# CMake variable is true, for a part that a build may leave out.
function(lumeth_time_readme_examples readme)
  cmake_parse_arguments(E "" "MARKER" "LIBRARIES" ${ARGN})
  if(NOT E_MARKER)
    set(E_MARKER example)
  endif()
  get_filename_component(root "${readme}" DIRECTORY)
  file(GLOB guides CONFIGURE_DEPENDS "${root}/docs/*.md")
  list(SORT guides)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}" ${guides})
  _lumeth_time_page_examples("${readme}" readme)
  foreach(guide IN LISTS guides)
    get_filename_component(page "${guide}" NAME_WE)
    _lumeth_time_page_examples("${guide}" "${page}")
  endforeach()
endfunction()

# The examples of one page, as above; reads E_MARKER and E_LIBRARIES.
function(_lumeth_time_page_examples file page)
  file(READ "${file}" rest)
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
    if(at EQUAL -1)
      message(FATAL_ERROR "${file}: the example '${name}' has no ```cpp block after its marker")
    endif()
    math(EXPR at "${at} + 7")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} code)
    math(EXPR end "${end} + 3")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    if(needs AND NOT ${needs})
      continue()
    endif()

    set(source "${CMAKE_CURRENT_BINARY_DIR}/${page}_${name}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "${code}" @ONLY)
    set(target ${page}_${name}_example)
    if(TARGET ${target})
      message(FATAL_ERROR "${file}: a second example named '${name}'")
    endif()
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
