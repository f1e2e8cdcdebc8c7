# Installs the built library into a scratch prefix and builds and runs the
# consumer program against it three ways: through find_package, through
# pkg-config, and through add_subdirectory of the source tree; and the
# README's examples through find_package. The find_package programs are
# linked with --as-needed, which leaves out of a program the libraries it
# uses only through others, and every program runs without LD_LIBRARY_PATH:
# the installed libraries find their siblings in their own folder.
#
# Run by CTest as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=...
#   -DLIBDIR=... -DVERSION=<the project's version> -DGENERATOR=... -DCXX=...
#   -DHAS_ASIO=<0|1> -DHAS_BOOST_ASIO=<0|1> [-DPKG_CONFIG=...]
#   -P <this file>
#
# With -DPREFIX=<dir> in place of -DBUILD_DIR, it checks the package already
# installed there (the Debian packages, in /usr) the same way, less the
# install step and the add_subdirectory build.

cmake_minimum_required(VERSION 3.25)

# Every command runs without LD_LIBRARY_PATH: the installed programs and
# libraries must find theirs by themselves.
set(RUN_ENV --unset=LD_LIBRARY_PATH)
include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

# The compiler and linker flags that pkg-config gives for `module`, as a list.
function(pkg_config_flags module out)
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${module}
    RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find ${module}: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

set(consumer "${SOURCE_DIR}/tests/install/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
if(PREFIX)
  set(prefix "${PREFIX}")
else()
  set(prefix "${WORK_DIR}/prefix")
  run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()
# Where both Asio modules are built, the consumer asks for every component.
set(all_components OFF)
if(HAS_ASIO AND HAS_BOOST_ASIO)
  set(all_components ON)
endif()

# The library with its SONAME links, and the package files.
set(libdir "${prefix}/${LIBDIR}")
foreach(link liblumeth-time.so liblumeth-time.so.1)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "${libdir}/${link} is not a symbolic link")
  endif()
endforeach()
set(installed
  "${libdir}/liblumeth-time.so.${VERSION}"
  "${libdir}/cmake/LumethTime/LumethTimeConfig.cmake"
  "${libdir}/cmake/LumethTime/LumethTimeConfigVersion.cmake"
  "${libdir}/pkgconfig/lumeth-time.pc"
  "${libdir}/liblumeth-time-testing.so.${VERSION}"
  "${libdir}/cmake/LumethTime/LumethTimeTestingTargets.cmake"
  "${libdir}/pkgconfig/lumeth-time-testing.pc"
  "${prefix}/include/Lumeth/Time/Testing.h"
  "${libdir}/liblumeth-time-scheduling.so.${VERSION}"
  "${libdir}/cmake/LumethTime/LumethTimeSchedulingTargets.cmake"
  "${libdir}/pkgconfig/lumeth-time-scheduling.pc"
  "${prefix}/include/Lumeth/Time/Scheduling.h"
  "${prefix}/include/Lumeth/Time/Scheduling/Await.h"
  "${prefix}/include/Lumeth/Time/Scheduling/Backoff.h"
  "${prefix}/include/Lumeth/Time/Scheduling/CalendarTimer.h"
  "${prefix}/include/Lumeth/Time/Scheduling/Config.h"
  "${prefix}/include/Lumeth/Time.h")
if(HAS_ASIO)
  list(APPEND installed
    "${libdir}/liblumeth-time-asio.so.${VERSION}"
    "${libdir}/cmake/LumethTime/LumethTimeAsioTargets.cmake"
    "${libdir}/pkgconfig/lumeth-time-asio.pc"
    "${prefix}/include/Lumeth/Time/Asio.h"
    "${prefix}/include/Lumeth/Time/Asio/AsioTimerFactory.h"
    "${prefix}/include/Lumeth/Time/Asio/AsyncWait.h"
    "${prefix}/include/Lumeth/Time/AsioCommon/AsyncWait.inc")
endif()
if(HAS_BOOST_ASIO)
  list(APPEND installed
    "${libdir}/liblumeth-time-boost-asio.so.${VERSION}"
    "${libdir}/cmake/LumethTime/LumethTimeBoostAsioTargets.cmake"
    "${libdir}/pkgconfig/lumeth-time-boost-asio.pc"
    "${prefix}/include/Lumeth/Time/BoostAsio.h"
    "${prefix}/include/Lumeth/Time/BoostAsio/AsyncWait.h"
    "${prefix}/include/Lumeth/Time/BoostAsio/BoostAsioTimerFactory.h"
    "${prefix}/include/Lumeth/Time/AsioCommon/TimerFactory.inc")
endif()
foreach(file IN LISTS installed)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS "${prefix}/include/Lumeth/Time/Conversions.h")
  message(FATAL_ERROR "a private header was installed")
endif()

# The companion modules look for the libraries they load beside themselves.
find_program(READELF readelf)
if(READELF)
  file(GLOB modules "${libdir}/liblumeth-time-*.so.1")
  foreach(module IN LISTS modules)
    execute_process(COMMAND "${READELF}" -dW "${module}" OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
      message(FATAL_ERROR "${module} does not look for its dependencies in its "
        "own folder (RUNPATH $ORIGIN):\n${dynamic}")
    endif()
  endforeach()
  message(STATUS "the installed modules' RUNPATH is $ORIGIN: ok")
endif()

# find_package, with a version the package must accept and one it must not.
run("configure through find_package" "${CMAKE_COMMAND}" -S "${consumer}"
  -B "${WORK_DIR}/find_package" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_BUILD_TYPE=RelWithDebInfo" -DLUMETH_CONSUMER_AS_NEEDED=ON
  -DLUMETH_CONSUMER_ALL_COMPONENTS=${all_components})
run("build through find_package" "${CMAKE_COMMAND}" --build "${WORK_DIR}/find_package")
run("run the find_package consumer" "${WORK_DIR}/find_package/consumer")
run("run the find_package testing consumer" "${WORK_DIR}/find_package/testing_consumer")
run("run the find_package scheduling consumer" "${WORK_DIR}/find_package/scheduling_consumer")
run("run the find_package scheduling-only consumer" "${WORK_DIR}/find_package/scheduling_only_consumer")
run("run the find_package chrono and format consumer" "${WORK_DIR}/find_package/chrono_format_consumer")
if(HAS_ASIO)
  run("run the find_package Asio consumer" "${WORK_DIR}/find_package/asio_consumer")
  run("run the find_package executor consumer" "${WORK_DIR}/find_package/executor_consumer")
  run("run the find_package job server" "${WORK_DIR}/find_package/job_server_consumer")
endif()
if(HAS_BOOST_ASIO)
  run("run the find_package Boost.Asio executor consumer"
    "${WORK_DIR}/find_package/boost_executor_consumer")
  run("run the find_package Boost.Asio job server"
    "${WORK_DIR}/find_package/boost_job_server_consumer")
endif()

# The README's and the guides' examples, as a user copies them, through
# find_package.
run("configure the README's examples" "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}/tests/install/readme" -B "${WORK_DIR}/readme" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DLUMETH_TIME_SOURCE_DIR=${SOURCE_DIR}")
run("build the README's examples" "${CMAKE_COMMAND}" --build "${WORK_DIR}/readme")
run("run the README's examples" "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}/readme"
  --output-on-failure --no-tests=error)

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${consumer}"
  -B "${WORK_DIR}/wrong_version" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
  -DLUMETH_TIME_REQUIRED_VERSION=2
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "find_package(LumethTime 2) accepted version 1")
endif()
message(STATUS "find_package(LumethTime 2) refused: ok")

# find_package names every component it cannot give, and why, and lists
# the components there are and those installed: on a copy of the prefix
# without the Testing component, asked for it, for a misspelt one and for
# an unknown optional one. An optional one missing alone is no failure.
# Not on a package installed in a system prefix (PREFIX), which a copy
# cannot stand in for: find_package would find the system's.
if(NOT PREFIX)
  set(probe "${WORK_DIR}/component_probe")
  file(WRITE "${probe}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(component_probe NONE)
separate_arguments(REQUIRED)
find_package(LumethTime CONFIG REQUIRED COMPONENTS ${REQUIRED} OPTIONAL_COMPONENTS ${OPTIONAL})
  ]=])
  set(partial "${WORK_DIR}/partial_prefix")
  file(COPY "${prefix}/" DESTINATION "${partial}")
  file(GLOB testing_targets "${partial}/${LIBDIR}/cmake/LumethTime/LumethTimeTestingTargets*.cmake")
  file(REMOVE ${testing_targets})
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${probe}" -B "${WORK_DIR}/component_probe_missing"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${partial}"
    "-DREQUIRED=Schedule Testing Scheduling" -DOPTIONAL=Nope
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  foreach(expected
      "Schedule is not a component of LumethTime"
      "Testing is not installed"
      "Nope is not a component of LumethTime (optional)"
      "The components of LumethTime are Testing, Asio, BoostAsio, Scheduling")
    string(FIND "${flat}" "${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "find_package with missing components did not say \"${expected}\" "
        "(${result}):\n${output}")
    endif()
  endforeach()
  if(NOT flat MATCHES "installed in [^:]*: [^.]*Scheduling" OR flat MATCHES "installed in [^:]*: [^.]*Testing")
    message(FATAL_ERROR "find_package with missing components listed the wrong ones as installed:\n${output}")
  endif()
  run("find_package with an unknown optional component" "${CMAKE_COMMAND}" -S "${probe}"
    -B "${WORK_DIR}/component_probe_optional" -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
    -DREQUIRED=Testing -DOPTIONAL=Nope)
  message(STATUS "find_package names every missing component: ok")
endif()

# pkg-config, with a plain compiler command line.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
  pkg_config_flags(lumeth-time flags)
  set(out "${WORK_DIR}/pkg_config")
  file(MAKE_DIRECTORY "${out}")
  run("build the timer module through pkg-config" "${CXX}" -std=c++17
    -shared -fPIC -fvisibility=hidden "${consumer}/timers.cpp" ${flags}
    -o "${out}/libconsumer_timers.so")
  run("build through pkg-config" "${CXX}" -std=c++17
    "${consumer}/consumer.cpp" "-I${consumer}" "-L${out}" -lconsumer_timers
    ${flags} "-Wl,-rpath,${libdir}:${out}" -o "${out}/consumer")
  run("run the pkg-config consumer" "${out}/consumer")

  pkg_config_flags(lumeth-time-testing flags)
  run("build the testing consumer through pkg-config" "${CXX}" -std=c++17
    "${consumer}/testing_consumer.cpp" ${flags} "-Wl,-rpath,${libdir}"
    -o "${out}/testing_consumer")
  run("run the pkg-config testing consumer" "${out}/testing_consumer")

  pkg_config_flags(lumeth-time-scheduling scheduling_flags)
  pkg_config_flags(lumeth-time-testing testing_flags)
  run("build the scheduling consumer through pkg-config" "${CXX}" -std=c++20
    "${consumer}/scheduling_consumer.cpp" ${scheduling_flags} ${testing_flags}
    "-Wl,-rpath,${libdir}" -o "${out}/scheduling_consumer")
  run("run the pkg-config scheduling consumer" "${out}/scheduling_consumer")

  if(HAS_ASIO)
    pkg_config_flags(lumeth-time-asio flags)
    run("build the Asio consumer through pkg-config" "${CXX}" -std=c++17
      "${consumer}/asio_consumer.cpp" ${flags} "-Wl,-rpath,${libdir}"
      -o "${out}/asio_consumer")
    run("run the pkg-config Asio consumer" "${out}/asio_consumer")
    run("build the job server through pkg-config" "${CXX}" -std=c++20
      "${consumer}/job_server_consumer.cpp" ${flags} ${scheduling_flags} ${testing_flags}
      "-Wl,-rpath,${libdir}" -o "${out}/job_server_consumer")
    run("run the pkg-config job server" "${out}/job_server_consumer")
  endif()
  if(HAS_BOOST_ASIO)
    pkg_config_flags(lumeth-time-boost-asio boost_flags)
    run("build the Boost.Asio executor consumer through pkg-config" "${CXX}" -std=c++20
      -DLUMETH_CONSUMER_BOOST_ASIO "${consumer}/executor_consumer.cpp" ${boost_flags}
      ${scheduling_flags} ${testing_flags} "-Wl,-rpath,${libdir}"
      -o "${out}/boost_executor_consumer")
    run("run the pkg-config Boost.Asio executor consumer" "${out}/boost_executor_consumer")
  endif()
else()
  message(STATUS "pkg-config not found: that consumer is skipped")
endif()

if(PREFIX)
  return()
endif()

# add_subdirectory of the source tree, through the alias target.
run("configure through add_subdirectory" "${CMAKE_COMMAND}" -S "${consumer}"
  -B "${WORK_DIR}/add_subdirectory" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DLUMETH_TIME_SOURCE_DIR=${SOURCE_DIR}")
run("build through add_subdirectory" "${CMAKE_COMMAND}" --build "${WORK_DIR}/add_subdirectory")
run("run the add_subdirectory consumer" "${WORK_DIR}/add_subdirectory/consumer")
run("run the add_subdirectory testing consumer" "${WORK_DIR}/add_subdirectory/testing_consumer")
run("run the add_subdirectory scheduling consumer" "${WORK_DIR}/add_subdirectory/scheduling_consumer")
run("run the add_subdirectory chrono and format consumer" "${WORK_DIR}/add_subdirectory/chrono_format_consumer")
if(HAS_ASIO)
  run("run the add_subdirectory Asio consumer" "${WORK_DIR}/add_subdirectory/asio_consumer")
  run("run the add_subdirectory executor consumer" "${WORK_DIR}/add_subdirectory/executor_consumer")
endif()
if(HAS_BOOST_ASIO)
  run("run the add_subdirectory Boost.Asio executor consumer"
    "${WORK_DIR}/add_subdirectory/boost_executor_consumer")
endif()

# add_subdirectory again, by a parent project that builds everything with
# ThreadSanitizer through its own CMAKE_CXX_FLAGS (not LUMETH_TIME_SANITIZE):
# with Clang, whose sanitizer runtimes go into programs only, the libraries
# must link all the same. All but `consumer`, whose operator new Clang's
# runtime defines too; where there is no Clang, with the compiler at hand.
find_program(TSAN_CXX NAMES clang++-14 clang++)
if(NOT TSAN_CXX)
  set(TSAN_CXX "${CXX}")
endif()
get_filename_component(tsan_cxx_name "${TSAN_CXX}" NAME)
set(tsan_programs testing_consumer scheduling_consumer scheduling_only_consumer
  chrono_format_consumer)
# GCC's ThreadSanitizer does not support the atomic_thread_fence that Asio's
# handlers run (GCC says so as -Wtsan, an error under the consumer's
# -Werror): the Asio programs only with Clang.
if(HAS_ASIO AND tsan_cxx_name MATCHES "clang")
  list(APPEND tsan_programs asio_consumer executor_consumer job_server_consumer)
elseif(HAS_ASIO)
  message(STATUS "no Clang: the Asio consumers are not built with -fsanitize=thread")
endif()
run("configure through add_subdirectory with -fsanitize=thread" "${CMAKE_COMMAND}"
  -S "${consumer}" -B "${WORK_DIR}/add_subdirectory_tsan" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${TSAN_CXX}" "-DLUMETH_TIME_SOURCE_DIR=${SOURCE_DIR}"
  "-DCMAKE_BUILD_TYPE=RelWithDebInfo" "-DCMAKE_CXX_FLAGS=-fsanitize=thread")
run("build through add_subdirectory with -fsanitize=thread" "${CMAKE_COMMAND}"
  --build "${WORK_DIR}/add_subdirectory_tsan" --target ${tsan_programs})
foreach(program IN LISTS tsan_programs)
  run("run the add_subdirectory ${program} with -fsanitize=thread"
    "${WORK_DIR}/add_subdirectory_tsan/${program}")
endforeach()
