# The Windows build's runtime: programs and DLLs in one folder, run under
# Wine through CTest's emulator, with a Wine prefix inside the build folder
# and the C++ runtime's DLLs (shared: the library and its callers share one
# standard library) found through WINEPATH.

include_guard(GLOBAL)

if(NOT WIN32)
  return()
endif()

# Every program beside every DLL it loads.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

# The runtime's DLLs: libstdc++-6, libgcc_s_seh-1 and libwinpthread-1.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libwinpthread-1.dll
  OUTPUT_VARIABLE winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${winpthread}")
  find_file(winpthread libwinpthread-1.dll PATHS "${CMAKE_FIND_ROOT_PATH}/lib" NO_DEFAULT_PATH)
endif()
get_filename_component(stdcxx_dir "${stdcxx}" DIRECTORY)
get_filename_component(winpthread_dir "${winpthread}" DIRECTORY)
set(LUMETH_TIME_WINE_PATH "${stdcxx_dir};${winpthread_dir}")

if(CMAKE_CROSSCOMPILING)
  find_program(LUMETH_TIME_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(NOT LUMETH_TIME_WINE)
    message(FATAL_ERROR "The Windows tests run under Wine, which was not found "
      "(Debian: sudo apt-get install wine64)")
  endif()
  # The prefix's server, kept up between the tests' programs: each
  # GoogleTest case runs in a program of its own, and a program that starts
  # while the server is shutting down (3 s after the last one ended, by
  # default) fails with "recvmsg: Connection reset by peer". A new server's
  # first program also starts Wine's services, which keep that program's
  # output open until the server ends: they are started on /dev/null first,
  # so that no test (nor the listing of a program's tests) waits for them.
  get_filename_component(wine_dir "${LUMETH_TIME_WINE}" DIRECTORY)
  find_program(LUMETH_TIME_WINESERVER NAMES wineserver64 wineserver
    HINTS "${wine_dir}" PATHS /usr/lib/wine)
  set(keep_server "")
  if(LUMETH_TIME_WINESERVER)
    string(CONCAT keep_server
      "if \"${LUMETH_TIME_WINESERVER}\" -p60 </dev/null >/dev/null 2>&1; then\n"
      "  \"${LUMETH_TIME_WINE}\" cmd /c exit </dev/null >/dev/null 2>&1 || true\n"
      "fi")
  endif()
  set(prefix "${PROJECT_BINARY_DIR}/wine-prefix")
  set(runner "${PROJECT_BINARY_DIR}/wine-run")
  file(CONFIGURE OUTPUT "${runner}" CONTENT [[#!/bin/sh
# Runs a Windows program of this build under Wine, quietly.
export WINEPREFIX="@prefix@"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="@LUMETH_TIME_WINE_PATH@"
# Unless a server runs, starts one that stays 60 s past its last program,
# and Wine's services with it.
@keep_server@
# A listing of a program's tests that fails with no output at all is Wine
# failing to start it (seen once in a while just after the prefix was
# made), not the program: it is tried again, twice at most.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    for attempt in 1 2 3; do
      if listing=$("@LUMETH_TIME_WINE@" "$@"); then
        printf '%s\n' "$listing"
        exit 0
      else
        result=$?
      fi
      if [ -n "$listing" ]; then
        printf '%s\n' "$listing"
        exit $result
      fi
    done
    exit $result
  fi
done
exec "@LUMETH_TIME_WINE@" "$@"
]] @ONLY)
  file(CHMOD "${runner}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${runner}")
  if(NOT EXISTS "${prefix}/system.reg")
    # Making the prefix is slow and talks: once, here, in silence.
    message(STATUS "Making the Wine prefix ${prefix}")
    execute_process(COMMAND "${runner}" cmd /c exit
      OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE result)
  endif()
endif()
