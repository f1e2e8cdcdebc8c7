# Helpers for the project's shared libraries: the library and its companion
# modules.

include_guard(GLOBAL)

include(LumethTimeAbi)

# lumeth_time_sanitized(<out>)
#
# Whether the targets of the current directory are built with a sanitizer:
# LUMETH_TIME_SANITIZE, or a -fsanitize= in what a parent project that adds
# this one with add_subdirectory builds with (CMAKE_CXX_FLAGS and the shared
# linker flags, of any build type, and its add_compile_options and
# add_link_options, which the directories below it inherit).
function(lumeth_time_sanitized out)
  set(flags "${LUMETH_TIME_SANITIZE}" "${CMAKE_CXX_FLAGS}" "${CMAKE_SHARED_LINKER_FLAGS}")
  foreach(config IN LISTS CMAKE_BUILD_TYPE CMAKE_CONFIGURATION_TYPES ITEMS Debug Release
      RelWithDebInfo MinSizeRel)
    string(TOUPPER "${config}" config)
    list(APPEND flags "${CMAKE_CXX_FLAGS_${config}}" "${CMAKE_SHARED_LINKER_FLAGS_${config}}")
  endforeach()
  get_directory_property(compile_options COMPILE_OPTIONS)
  get_directory_property(link_options LINK_OPTIONS)
  string(JOIN " " flags ${flags} ${compile_options} ${link_options})
  if(LUMETH_TIME_SANITIZE OR flags MATCHES "(^| )-fsanitize=")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# lumeth_time_harden(<target>)
#
# Builds a shared library the way the project ships it: full RELRO with
# immediate binding, no executable stack, stack protection, fortified libc
# calls, and no symbol left undefined for the loader to find. A sanitizer's
# runtime is left for the program to bring (Clang links it into programs,
# not shared libraries), so that check is off wherever the library is built
# with one, also through a parent project's flags (lumeth_time_sanitized).
function(lumeth_time_harden target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_compile_options(${target} PRIVATE -fstack-protector-strong
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE
      LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
    lumeth_time_sanitized(sanitized)
    if(NOT sanitized)
      target_link_options(${target} PRIVATE LINKER:-z,defs)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    # GCC marks the local statics of inline standard-library functions that
    # a library instantiates (std::make_shared's type tag) as unique
    # symbols, which make dlclose a no-op: it could never be unloaded.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# lumeth_time_check_header_set(<target>)
#
# Stops the configuration where a header (*.h, *.inc) under one of the
# source folders of <target>'s HEADERS file set is not in the set: it would
# be left out of the installed package.
function(lumeth_time_check_header_set target)
  get_target_property(base_dirs ${target} HEADER_DIRS)
  get_target_property(headers ${target} HEADER_SET)
  foreach(dir IN LISTS base_dirs)
    if(dir MATCHES "^${PROJECT_BINARY_DIR}/")
      continue()  # generated
    endif()
    file(GLOB_RECURSE found "${dir}/*.h" "${dir}/*.inc")
    foreach(header IN LISTS found)
      if(NOT header IN_LIST headers)
        message(FATAL_ERROR "${header} is not among the headers of ${target}: "
          "add it to its HEADERS, or it is not installed")
      endif()
    endforeach()
  endforeach()
endfunction()

# lumeth_time_add_module(<target> EXPORT_NAME <name> OUTPUT_NAME <file>
#   PKG_CONFIG <pc-name> NAME <text> SUMMARY <text> DESCRIPTION <text>
#   DEFINE_SYMBOL <macro> SOURCES <file>... HEADERS <file>...
#   [INCLUDE_DIRS <dir>...] [PUBLIC_LIBRARIES <lib>...]
#   [PC_REQUIRES <pc-modules>] [PC_LIBS <flags>] [DEBIAN_DEPENDS <package>...])
#
# One of the project's shared libraries: Lumeth::<EXPORT_NAME>, with the
# project's version, SOVERSION, visibility, warnings and hardening, and a
# pkg-config file of its own. HEADERS are its public headers, a file set
# whose roots are INCLUDE_DIRS (relative to the module's folder, or absolute
# for generated headers; include/ where none is named: a module built in
# two flavours has one tree per flavour). SUMMARY is a short line for the
# packages; DESCRIPTION is the pkg-config file's description, a sentence.
#
# EXPORT_NAME Time is the library itself; every other name is a companion
# module built on it. Each installs as the package component <EXPORT_NAME
# without its "Time" prefix> (LumethTime<component>Targets.cmake), from two
# install components: <component>Runtime, the shared library, and
# <component>Development, its headers, link, CMake targets and pkg-config
# file (Runtime and Development for the library itself). DEBIAN_DEPENDS
# names the Debian packages its headers need, for its -dev package.
function(lumeth_time_add_module target)
  cmake_parse_arguments(M ""
    "EXPORT_NAME;OUTPUT_NAME;PKG_CONFIG;NAME;SUMMARY;DESCRIPTION;DEFINE_SYMBOL;PC_LIBS"
    "SOURCES;HEADERS;INCLUDE_DIRS;PUBLIC_LIBRARIES;PC_REQUIRES;DEBIAN_DEPENDS" ${ARGN})
  if(NOT M_INCLUDE_DIRS)
    set(M_INCLUDE_DIRS include)
  endif()
  string(REGEX REPLACE "^Time" "" component "${M_EXPORT_NAME}")
  add_library(${target} SHARED ${M_SOURCES})
  add_library(Lumeth::${M_EXPORT_NAME} ALIAS ${target})
  target_sources(${target} PUBLIC FILE_SET HEADERS
    BASE_DIRS ${M_INCLUDE_DIRS}
    FILES ${M_HEADERS})
  lumeth_time_check_header_set(${target})
  # Privately, its own src/ and the library's, whose private helpers
  # (Saturating.h, TimerIdBlocks.h) the modules share.
  target_include_directories(${target} PRIVATE src "${PROJECT_SOURCE_DIR}/src")
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${M_OUTPUT_NAME}
    EXPORT_NAME ${M_EXPORT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    DEFINE_SYMBOL ${M_DEFINE_SYMBOL}
    LUMETH_TIME_COMPONENT "${component}"
    LUMETH_TIME_SUMMARY "${M_SUMMARY}"
    LUMETH_TIME_DESCRIPTION "${M_DESCRIPTION}"
    LUMETH_TIME_DEBIAN_DEPENDS "${M_DEBIAN_DEPENDS}")
  lumeth_time_target_warnings(${target})
  lumeth_time_harden(${target})
  lumeth_time_abi_check(${target} ${M_OUTPUT_NAME})
  set(requires ${M_PC_REQUIRES})
  if(component)
    target_link_libraries(${target} PUBLIC Lumeth::Time)
    list(PREPEND requires lumeth-time)
    # Installed, a module finds the library and its sibling modules in its
    # own folder: a program's RUNPATH does not apply to what a library
    # loads, and a program linked with --as-needed may not name the library
    # itself.
    if(APPLE)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "@loader_path")
    elseif(UNIX)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMETH_TIME_LIBRARIES ${target})

  if(LUMETH_TIME_INSTALL)
    install(TARGETS ${target}
      EXPORT LumethTime${component}Targets
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT ${component}Runtime NAMELINK_COMPONENT ${component}Development
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT ${component}Development
      RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${component}Runtime
      FILE_SET HEADERS COMPONENT ${component}Development
      # The include folder also as a plain property of the imported target,
      # for users' CMake older than 3.23, which skips file sets.
      INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    install(EXPORT LumethTime${component}Targets
      NAMESPACE Lumeth::
      DESTINATION "${LUMETH_TIME_CMAKE_DIR}"
      COMPONENT ${component}Development)
    string(JOIN " " requires ${requires})
    lumeth_time_pkg_config(${M_PKG_CONFIG}
      NAME "${M_NAME}"
      DESCRIPTION "${M_DESCRIPTION}"
      LIBRARY ${M_OUTPUT_NAME}
      REQUIRES "${requires}"
      LIBS "${M_PC_LIBS}"
      COMPONENT ${component}Development)
  endif()
endfunction()
