# lumeth_time_pkg_config(<file-name> NAME <name> DESCRIPTION <text>
#                        LIBRARY <lib> COMPONENT <install-component>
#                        [REQUIRES <pc-modules>] [LIBS <flags>])
#
# Writes <file-name>.pc and installs it with the given install component. The prefix is found from the file's own
# place (${pcfiledir}), so the package can be installed under any prefix and
# moved afterwards.
function(lumeth_time_pkg_config file_name)
  cmake_parse_arguments(PC "" "NAME;DESCRIPTION;LIBRARY;REQUIRES;LIBS;COMPONENT" "" ${ARGN})
  if(PC_LIBS)
    set(PC_LIBS " ${PC_LIBS}")
  endif()
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH to_prefix "/${pc_dir}" "/")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
  set(PC_FILE_NAME "${file_name}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/lumeth-time.pc.in"
    "${PROJECT_BINARY_DIR}/${file_name}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${file_name}.pc"
    DESTINATION "${pc_dir}"
    COMPONENT ${PC_COMPONENT})
endfunction()
