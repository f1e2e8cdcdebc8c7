# lumeth_time_pkg_config(<file-name> NAME <name> DESCRIPTION <text>
#                        LIBRARY <lib> COMPONENT <install-component>
#                        [REQUIRES <pc-modules>] [LIBS <flags>])
#
# Writes <file-name>.pc and installs it with the given install component.
# With the install folders relative to the prefix (GNUInstallDirs' default),
# the prefix is found from the file's own place (${pcfiledir}), so the
# package can be installed under any prefix and moved afterwards. A folder
# given as an absolute path (-DCMAKE_INSTALL_LIBDIR=/opt/lib64) lies
# outside the prefix: it is written as it stands, and the prefix as
# configured, as CMake's own package files then do.
function(lumeth_time_pkg_config file_name)
  cmake_parse_arguments(PC "" "NAME;DESCRIPTION;LIBRARY;REQUIRES;LIBS;COMPONENT" "" ${ARGN})
  if(PC_LIBS)
    set(PC_LIBS " ${PC_LIBS}")
  endif()
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # Nothing relates the file's place to the prefix any more.
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH to_prefix "/${pc_dir}" "/")
    string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
    set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
  endif()
  foreach(dir INCLUDEDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(PC_FILE_NAME "${file_name}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lumeth-time.pc.in"
    "${PROJECT_BINARY_DIR}/${file_name}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${file_name}.pc"
    DESTINATION "${pc_dir}"
    COMPONENT ${PC_COMPONENT})
endfunction()
