# Installs the Windows build into a scratch prefix and builds the consumer
# programs against it as a user's Windows program is built: the toolchain
# file, CMAKE_PREFIX_PATH naming the prefix, and find_package; then runs
# them under Wine, with the prefix's DLL folder and the C++ runtime's on
# WINEPATH.
#
# Run by CTest as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=...
#   -DGENERATOR=... -DTOOLCHAIN=... -DWINE=... -DWINE_PREFIX=...
#   -DWINE_RUNTIME_PATH=<folders separated by |> -DHAS_ASIO=<0|1>
#   -P <this file>

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# The DLLs in bin, their import libraries and the package in lib.
set(installed
  "${prefix}/bin/liblumeth-time.dll"
  "${prefix}/bin/liblumeth-time-testing.dll"
  "${prefix}/bin/liblumeth-time-scheduling.dll"
  "${prefix}/lib/liblumeth-time.dll.a"
  "${prefix}/lib/cmake/LumethTime/LumethTimeConfig.cmake"
  "${prefix}/include/Lumeth/Time.h"
  "${prefix}/include/Lumeth/Time/Chrono.h"
  "${prefix}/include/Lumeth/Time/Format.h")
if(HAS_ASIO)
  list(APPEND installed "${prefix}/bin/liblumeth-time-asio.dll")
endif()
foreach(file IN LISTS installed)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

run("configure through the toolchain file and find_package" "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}/tests/install/consumer" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run("build through find_package" "${CMAKE_COMMAND}" --build "${build}")

set(programs consumer testing_consumer scheduling_consumer scheduling_only_consumer
  chrono_format_consumer)
if(HAS_ASIO)
  # Built only where the package found the Asio headers.
  list(APPEND programs asio_consumer)
endif()
# One argument with its semicolons kept: escaped, as run() passes a list.
string(REPLACE "|" "\\;" wine_path "${prefix}/bin|${WINE_RUNTIME_PATH}")
foreach(program IN LISTS programs)
  if(NOT EXISTS "${build}/${program}.exe")
    message(FATAL_ERROR "${program}.exe was not built")
  endif()
  run("run ${program} under Wine" "${CMAKE_COMMAND}" -E env
    "WINEPREFIX=${WINE_PREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    "WINEPATH=${wine_path}" "${WINE}" "${build}/${program}.exe")
endforeach()
