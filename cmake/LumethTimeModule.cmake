# Helpers for the project's shared libraries: the library and its companion
# modules.

include_guard(GLOBAL)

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

# lumeth_time_add_module(<target> EXPORT_NAME <name> OUTPUT_NAME <file>
#   PKG_CONFIG <pc-name> NAME <text> DESCRIPTION <text>
#   DEFINE_SYMBOL <macro> SOURCES <file>...
#   [INCLUDE_DIRS <dir>...]
#   [PUBLIC_LIBRARIES <lib>...] [PC_REQUIRES <pc-modules>] [PC_LIBS <flags>])
#
# A companion module: a shared library Lumeth::<EXPORT_NAME> with the
# library's version, SOVERSION, visibility, warnings and hardening, whose
# headers live beside its sources (in include/, or in the trees INCLUDE_DIRS
# names, relative to the module's folder: a module built in two flavours
# has one tree per flavour and one they share), installed as the package
# component <EXPORT_NAME without its "Time" prefix> with a pkg-config file
# of its own.
function(lumeth_time_add_module target)
  cmake_parse_arguments(M "" "EXPORT_NAME;OUTPUT_NAME;PKG_CONFIG;NAME;DESCRIPTION;DEFINE_SYMBOL;PC_LIBS"
    "SOURCES;INCLUDE_DIRS;PUBLIC_LIBRARIES;PC_REQUIRES" ${ARGN})
  if(NOT M_INCLUDE_DIRS)
    set(M_INCLUDE_DIRS include)
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  add_library(Lumeth::${M_EXPORT_NAME} ALIAS ${target})
  foreach(dir IN LISTS M_INCLUDE_DIRS)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/${dir}>)
  endforeach()
  target_include_directories(${target}
    PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE src)
  target_link_libraries(${target} PUBLIC Lumeth::Time ${M_PUBLIC_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${M_OUTPUT_NAME}
    EXPORT_NAME ${M_EXPORT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    DEFINE_SYMBOL ${M_DEFINE_SYMBOL})
  lumeth_time_target_warnings(${target})
  lumeth_time_harden(${target})
  # Installed, a module finds the library and its sibling modules in its
  # own folder: a program's RUNPATH does not apply to what a library loads,
  # and a program linked with --as-needed may not name the library itself.
  if(APPLE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "@loader_path")
  elseif(UNIX)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()

  if(LUMETH_TIME_INSTALL)
    string(REGEX REPLACE "^Time" "" component "${M_EXPORT_NAME}")
    foreach(dir IN LISTS M_INCLUDE_DIRS)
      install(DIRECTORY ${dir}/Lumeth
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        COMPONENT Development
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")
    endforeach()
    install(TARGETS ${target}
      EXPORT LumethTime${component}Targets
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT Runtime NAMELINK_COMPONENT Development
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
      RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
    install(EXPORT LumethTime${component}Targets
      NAMESPACE Lumeth::
      DESTINATION "${LUMETH_TIME_CMAKE_DIR}"
      COMPONENT Development)
    string(JOIN " " requires lumeth-time ${M_PC_REQUIRES})
    lumeth_time_pkg_config(${M_PKG_CONFIG}
      NAME "${M_NAME}"
      DESCRIPTION "${M_DESCRIPTION}"
      LIBRARY ${M_OUTPUT_NAME}
      REQUIRES "${requires}"
      LIBS "${M_PC_LIBS}")
  endif()
endfunction()
