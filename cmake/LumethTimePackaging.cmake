# Debian packages of the libraries, made by CPack's DEB generator from the
# install components of each library (lumeth_time_add_module):
#
#   lib<name><soversion>   <component>Runtime: the shared library, with
#                          shlibs and symbols files and an ldconfig trigger;
#                          depends on what it links (dpkg-shlibdeps) and on
#                          its LUMETH_TIME_DEBIAN_RUNTIME_DEPENDS
#   lib<name>-dev          <component>Development: headers, the link, the
#                          CMake targets and the pkg-config file; depends on
#                          its runtime package, on liblumeth-time-dev (for a
#                          module) and on what its headers include
#   liblumeth-time-asio-common-dev
#                          AsioCommonDevelopment: the headers the Asio and
#                          Boost.Asio modules share
#
# each with /usr/share/doc/<package>/copyright (machine-readable, the
# licence in full) and changelog.gz. Included by the top level where
# LUMETH_TIME_DEBIAN_PACKAGES is on (the package preset: a release build
# installed under /usr); `cpack` in that build, or scripts/package, writes
# the packages to <build>/packages.

include_guard(GLOBAL)

set(debian_dir "${PROJECT_SOURCE_DIR}/cmake/debian")
set(generated "${PROJECT_BINARY_DIR}/debian")
file(MAKE_DIRECTORY "${generated}")

# The packages' changelog, in Debian's form: its latest entry names the
# release being packaged and the maintainer.
file(STRINGS "${debian_dir}/changelog" changelog_lines)
list(GET changelog_lines 0 latest)
if(NOT latest MATCHES "^lumeth-time \\(([^)]+)\\) ")
  message(FATAL_ERROR "${debian_dir}/changelog does not start with an entry "
    "\"lumeth-time (<version>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The latest entry of ${debian_dir}/changelog is for "
    "${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry for it")
endif()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- (.+>)  ")
    set(maintainer "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
set(LUMETH_TIME_PACKAGE_MAINTAINER "${maintainer}" CACHE STRING
  "The Debian packages' maintainer, \"Name <address>\"")
execute_process(COMMAND gzip -9nc "${debian_dir}/changelog"
  OUTPUT_FILE "${generated}/changelog.gz" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${debian_dir}/changelog")
endif()

# The copyright file, with the licence's text as Debian's format wants it:
# each line indented by one space, an empty line as " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" LUMETH_TIME_LICENSE_TEXT)
string(REGEX REPLACE "\n+$" "" LUMETH_TIME_LICENSE_TEXT "${LUMETH_TIME_LICENSE_TEXT}")
if(LUMETH_TIME_LICENSE_TEXT STREQUAL "")
  message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/LICENSE is empty")
endif()
string(REGEX REPLACE "\n" "\n " LUMETH_TIME_LICENSE_TEXT " ${LUMETH_TIME_LICENSE_TEXT}")
string(REGEX REPLACE "\n \n" "\n .\n" LUMETH_TIME_LICENSE_TEXT "${LUMETH_TIME_LICENSE_TEXT}")
string(REGEX REPLACE "\n \n" "\n .\n" LUMETH_TIME_LICENSE_TEXT "${LUMETH_TIME_LICENSE_TEXT}")
configure_file("${debian_dir}/copyright.in" "${generated}/copyright" @ONLY)

find_program(LUMETH_TIME_DPKG_GENSYMBOLS dpkg-gensymbols)
if(NOT LUMETH_TIME_DPKG_GENSYMBOLS)
  message(FATAL_ERROR "The Debian packages need dpkg-gensymbols "
    "(Debian: dpkg-dev; scripts/install-packages package)")
endif()

set(about "Lumeth Time is a C++ library of time services: monotonic and wall clocks in microseconds, a chronometer, clock factories and the contract of timers, with companion modules for manual time, timers on Asio and Boost.Asio, and scheduling.")

# lumeth_time_package_description(<out> <synopsis> <paragraph>...)
#
# A package's description: the synopsis, then the paragraphs with their
# lines wrapped at 79 columns.
function(lumeth_time_package_description out synopsis)
  set(text "${synopsis}")
  set(separator "\n")
  foreach(paragraph IN LISTS ARGN)
    string(APPEND text "${separator}")
    set(separator "\n\n")
    string(REPLACE " " ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line AND length GREATER 79)
        string(APPEND text "${line}\n")
        set(line "${word}")
      elseif(line)
        string(APPEND line " ${word}")
      else()
        set(line "${word}")
      endif()
    endforeach()
    string(APPEND text "${line}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# <package>'s documentation: its copyright file and changelog.
function(lumeth_time_package_docs component package)
  install(FILES "${generated}/copyright" "${generated}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
    COMPONENT ${component})
endfunction()

set(components "")
set(library_dirs "")
get_property(libraries GLOBAL PROPERTY LUMETH_TIME_LIBRARIES)
foreach(target IN LISTS libraries)
  get_target_property(component ${target} LUMETH_TIME_COMPONENT)
  get_target_property(summary ${target} LUMETH_TIME_SUMMARY)
  get_target_property(description ${target} LUMETH_TIME_DESCRIPTION)
  get_target_property(debian_depends ${target} LUMETH_TIME_DEBIAN_DEPENDS)
  get_target_property(runtime_depends ${target} LUMETH_TIME_DEBIAN_RUNTIME_DEPENDS)
  get_target_property(output_name ${target} OUTPUT_NAME)
  get_target_property(soversion ${target} SOVERSION)
  get_target_property(binary_dir ${target} BINARY_DIR)
  list(APPEND library_dirs "${binary_dir}")

  # Debian's names: the soname's, with a hyphen before the version where
  # the name ends in a digit.
  set(runtime_package "lib${output_name}${soversion}")
  if(output_name MATCHES "[0-9]$")
    set(runtime_package "lib${output_name}-${soversion}")
  endif()
  set(dev_package "lib${output_name}-dev")
  set(runtime ${component}Runtime)
  set(dev ${component}Development)
  string(TOUPPER "${runtime}" RUNTIME)
  string(TOUPPER "${dev}" DEV)
  list(APPEND components ${runtime} ${dev})

  # The symbols the library exports, from the build, and the -dev package
  # that builds against them. Each is as of the release that first
  # exported it: those of 1.0.0 (its ABI baseline) as of 1.0.0, the rest
  # as of this one, so that a program using only the first needs no newer
  # package than it.
  set(symbols "${generated}/${runtime_package}/symbols")
  set(symbols_base "${generated}/${runtime_package}/symbols.in")
  set(first_release "")
  set(first_symbols "${PROJECT_SOURCE_DIR}/abi/1.0.0/${output_name}.symbols")
  if(EXISTS "${first_symbols}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${first_symbols}")
    file(STRINGS "${first_symbols}" first_names)
    foreach(name IN LISTS first_names)
      string(APPEND first_release " ${name}@Base 1.0.0\n")
    endforeach()
  endif()
  file(WRITE "${symbols_base}"
    "lib${output_name}.so.${soversion} ${runtime_package} #MINVER#\n"
    "* Build-Depends-Package: ${dev_package}\n"
    "${first_release}")
  add_custom_command(OUTPUT "${symbols}"
    COMMAND "${LUMETH_TIME_DPKG_GENSYMBOLS}" -q -c0 "-p${runtime_package}"
      "-v${PROJECT_VERSION}" "-I${symbols_base}" "-e$<TARGET_FILE:${target}>" "-O${symbols}"
    DEPENDS ${target} "${symbols_base}"
    WORKING_DIRECTORY "${generated}/${runtime_package}"
    COMMENT "Listing the symbols of ${runtime_package}")
  add_custom_target(${target}_debian_symbols ALL DEPENDS "${symbols}")

  set(CPACK_DEBIAN_${RUNTIME}_PACKAGE_NAME ${runtime_package})
  set(CPACK_DEBIAN_${RUNTIME}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${RUNTIME}_PACKAGE_SHLIBDEPS ON)
  # What it needs beyond the libraries it links, which dpkg-shlibdeps adds.
  if(runtime_depends)
    list(JOIN runtime_depends ", " runtime_depends)
    set(CPACK_DEBIAN_${RUNTIME}_PACKAGE_DEPENDS "${runtime_depends}")
  endif()
  set(CPACK_DEBIAN_${RUNTIME}_PACKAGE_CONTROL_EXTRA
    "${debian_dir}/triggers;${symbols}")
  lumeth_time_package_description(CPACK_DEBIAN_${RUNTIME}_DESCRIPTION
    "${summary} - shared library" "${description}." "${about}"
    "This package holds the shared library lib${output_name}.")
  lumeth_time_package_docs(${runtime} ${runtime_package})

  set(CPACK_DEBIAN_${DEV}_PACKAGE_NAME ${dev_package})
  set(CPACK_DEBIAN_${DEV}_PACKAGE_SECTION libdevel)
  set(dev_components ${runtime})
  if(component)
    list(APPEND dev_components Development)
  endif()
  set(CPACK_COMPONENT_${DEV}_DEPENDS ${dev_components})
  if(component)
    # A module's runtime package needs the library's (dpkg-shlibdeps
    # cannot tell, the library being in no installed package).
    set(CPACK_COMPONENT_${RUNTIME}_DEPENDS Runtime)
  endif()
  list(JOIN debian_depends ", " debian_depends)
  set(CPACK_DEBIAN_${DEV}_PACKAGE_DEPENDS "${debian_depends}")
  lumeth_time_package_description(CPACK_DEBIAN_${DEV}_DESCRIPTION
    "${summary} - development files" "${description}." "${about}"
    "This package holds what a program needs to build with lib${output_name}: its headers, its CMake package files (find_package(LumethTime)) and its pkg-config file (${output_name}).")
  lumeth_time_package_docs(${dev} ${dev_package})
endforeach()

if(TARGET lumeth_time_asio_common AND (TARGET lumeth_time_asio OR TARGET lumeth_time_boost_asio))
  list(APPEND components AsioCommonDevelopment)
  set(CPACK_DEBIAN_ASIOCOMMONDEVELOPMENT_PACKAGE_NAME liblumeth-time-asio-common-dev)
  set(CPACK_DEBIAN_ASIOCOMMONDEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_ASIOCOMMONDEVELOPMENT_PACKAGE_ARCHITECTURE all)
  set(CPACK_COMPONENT_ASIOCOMMONDEVELOPMENT_DEPENDS Development)
  lumeth_time_package_description(CPACK_DEBIAN_ASIOCOMMONDEVELOPMENT_DESCRIPTION
    "Lumeth Time timers on Asio - headers both flavours share"
    "The declarations that the Asio and the Boost.Asio modules of Lumeth Time share, written once for both flavours of Asio."
    "${about}"
    "This package holds the shared headers, which those of liblumeth-time-asio-dev and liblumeth-time-boost-asio-dev include.")
  lumeth_time_package_docs(AsioCommonDevelopment liblumeth-time-asio-common-dev)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeth-time)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_CONTACT "${LUMETH_TIME_PACKAGE_MAINTAINER}")
# Each package has a synopsis of its own (CPack would put this one before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Where dpkg-shlibdeps finds the project's own libraries that a module
# links, which are in no installed package.
list(REMOVE_DUPLICATES library_dirs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dirs})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)
