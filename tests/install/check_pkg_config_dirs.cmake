# The pkg-config files name the folders the headers and libraries are
# installed in, for install folders relative to the prefix (and then after
# the prefix is moved) and for absolute ones, which lie outside it.
#
# Run by CTest as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#   -DPKG_CONFIG=... -P <this file>

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A pkg-config variable of the probe in `pc_dir`, compared with `expected`
# once both are resolved to real paths.
function(expect_variable pc_dir variable expected)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND "${PKG_CONFIG}" --variable=${variable} probe
    RESULT_VARIABLE result OUTPUT_VARIABLE value ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not read ${pc_dir}/probe.pc: ${error}")
  endif()
  file(REAL_PATH "${value}" value_path)
  file(REAL_PATH "${expected}" expected_path)
  if(NOT value_path STREQUAL expected_path)
    file(READ "${pc_dir}/probe.pc" text)
    message(FATAL_ERROR "${pc_dir}/probe.pc: ${variable} is ${value} (${value_path}), "
      "not ${expected_path}:\n${text}")
  endif()
endfunction()

# name, CMAKE_INSTALL_LIBDIR, CMAKE_INSTALL_INCLUDEDIR (relative to the
# prefix, or absolute under the case's folder).
set(cases
  "relative|lib|include"
  "multiarch|lib/x86_64-linux-gnu|include"
  "absolute-libdir|@/opt/lib64|include"
  "absolute-includedir|lib|@/opt/include"
  "absolute-both|@/opt/lib64|@/opt/include")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 libdir)
  list(GET fields 2 includedir)
  set(root "${WORK_DIR}/${name}")
  string(REPLACE "@" "${root}" libdir "${libdir}")
  string(REPLACE "@" "${root}" includedir "${includedir}")
  set(prefix "${root}/prefix")
  run("${name}: configure" "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/pkg_config_dirs"
    -B "${root}/build" -G "${GENERATOR}" "-DLUMETH_TIME_SOURCE_DIR=${SOURCE_DIR}"
    "-DCMAKE_INSTALL_PREFIX=${prefix}" "-DCMAKE_INSTALL_LIBDIR=${libdir}"
    "-DCMAKE_INSTALL_INCLUDEDIR=${includedir}")
  run("${name}: install" "${CMAKE_COMMAND}" --install "${root}/build")
  foreach(dir libdir includedir)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${prefix}/${${dir}}")
    endif()
    file(MAKE_DIRECTORY "${${dir}}")
  endforeach()
  expect_variable("${libdir}/pkgconfig" libdir "${libdir}")
  expect_variable("${libdir}/pkgconfig" includedir "${includedir}")
endforeach()

# A prefix with relative folders moves whole.
file(RENAME "${WORK_DIR}/relative/prefix" "${WORK_DIR}/relative/moved")
file(MAKE_DIRECTORY "${WORK_DIR}/relative/moved/include")
expect_variable("${WORK_DIR}/relative/moved/lib/pkgconfig" libdir "${WORK_DIR}/relative/moved/lib")
expect_variable("${WORK_DIR}/relative/moved/lib/pkgconfig" includedir
  "${WORK_DIR}/relative/moved/include")
message(STATUS "pkg-config folders: ok")
