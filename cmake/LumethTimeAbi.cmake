# The ABI guard of every installed library: its exported symbols and its
# abidw dump against baselines committed under abi/.
#
# - The baselines of each released version, abi/<version>/ for each of
#   LUMETH_TIME_ABI_RELEASES, are frozen: the library must keep all of a
#   release's ABI, and may only add to it.
# - The current baselines, abi/<name>.symbols and .abi, are those of the
#   version being built (the next release); they must match exactly: an
#   addition is recorded there, deliberately, with
#   `cmake --build <build> --target abi-baseline`, which rewrites the
#   current baselines of every library in one step. When a version is
#   released, its current baselines are copied to abi/<version>/ and the
#   version is added to LUMETH_TIME_ABI_RELEASES.
#
# The baselines are GCC's, from an uninstrumented build with debug
# information; other builds skip the checks (LUMETH_TIME_ABI_CHECK=OFF),
# as Windows does.

include_guard(GLOBAL)

set(LUMETH_TIME_ABI_RELEASES 1.0.0)

set(abi_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT LUMETH_TIME_SANITIZE AND NOT WIN32)
  set(abi_default ON)
endif()
option(LUMETH_TIME_ABI_CHECK "Check the libraries against the ABI baselines" ${abi_default})

# lumeth_time_abi_check(<target> <name>)
#
# Registers the checks of <target> against abi/<name>.symbols and .abi and
# against those of each release that had it, and its part of the
# abi-baseline target.
function(lumeth_time_abi_check target name)
  if(NOT LUMETH_TIME_ABI_CHECK OR NOT LUMETH_TIME_BUILD_TESTS)
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "Python 3 not found: the ABI of ${name} is not checked")
    return()
  endif()
  find_program(LUMETH_TIME_ABIDIFF abidiff)
  find_program(LUMETH_TIME_ABIDW abidw)
  if(NOT LUMETH_TIME_ABIDIFF)
    message(WARNING "abidiff not found (Debian: abigail-tools): the ABI dump of "
      "${name} is not checked, only its exported symbols")
  endif()
  set(check "${PROJECT_SOURCE_DIR}/tests/abi_check.py")
  set(abi "${PROJECT_SOURCE_DIR}/abi")
  # The roots of every public header of the project: the dumps are
  # compared on the types declared there, so that a private type an
  # exported class holds only through a pointer may change.
  file(GLOB roots LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/*/include"
    "${PROJECT_SOURCE_DIR}/asio/include/*")
  list(REMOVE_ITEM roots "${PROJECT_SOURCE_DIR}/asio/include")
  set(headers "--headers-dir" "${PROJECT_SOURCE_DIR}/include")
  foreach(root IN LISTS roots)
    if(IS_DIRECTORY "${root}")
      list(APPEND headers "--headers-dir" "${root}")
    endif()
  endforeach()
  foreach(version IN LISTS LUMETH_TIME_ABI_RELEASES ITEMS current)
    if(version STREQUAL "current")
      set(baseline "${abi}/${name}")
      set(mode)
      set(suffix "")
    else()
      set(baseline "${abi}/${version}/${name}")
      if(NOT EXISTS "${baseline}.symbols")
        continue()  # not in that release
      endif()
      set(mode --additions)
      string(REPLACE "." "_" suffix "_${version}")
    endif()
    add_test(NAME abi_symbols_${name}${suffix}_test
      COMMAND Python3::Interpreter "${check}" symbols
        "$<TARGET_FILE:${target}>" "${baseline}.symbols" ${mode})
    set(tests abi_symbols_${name}${suffix}_test)
    if(LUMETH_TIME_ABIDIFF)
      add_test(NAME abi_dump_${name}${suffix}_test
        COMMAND Python3::Interpreter "${check}" abi
          "$<TARGET_FILE:${target}>" "${baseline}.abi" ${mode} ${headers})
      list(APPEND tests abi_dump_${name}${suffix}_test)
    endif()
    set_tests_properties(${tests} PROPERTIES LABELS abi)
  endforeach()
  if(LUMETH_TIME_ABIDW)
    if(NOT TARGET abi-baseline)
      add_custom_target(abi-baseline
        COMMENT "Rewriting the current ABI baselines in abi/")
    endif()
    add_custom_target(abi-baseline-${name}
      COMMAND Python3::Interpreter "${check}" update "$<TARGET_FILE:${target}>"
        "${abi}/${name}.symbols" "${abi}/${name}.abi"
      DEPENDS ${target}
      VERBATIM)
    add_dependencies(abi-baseline abi-baseline-${name})
  endif()
endfunction()
