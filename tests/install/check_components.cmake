# Installs the build once whole and once component by component, each into
# a scratch prefix of its own, and checks what the packages are made of:
# every installed file belongs to exactly one component (two packages that
# shipped one file could not be installed together; a file of no component
# would be in no package), no rule installs outside the named components,
# and a <module>Runtime component holds the shared libraries only, its
# <module>Development twin everything else.
#
# Run by CTest as: cmake -DBUILD_DIR=... -DWORK_DIR=... -P <this file>

cmake_minimum_required(VERSION 3.25)

# The files under `dir`, relative to it, symbolic links included.
function(installed_files dir out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(install_into prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed (${result}):\n${error}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

# The build's install scripts: the top one and those it includes, and
# theirs. Followed, not globbed: the consumer builds that other tests make
# and delete under the build tree meanwhile (ctest -j) are no part of it.
set(scripts "")
set(unread "${BUILD_DIR}/cmake_install.cmake")
while(unread)
  list(POP_FRONT unread script)
  if(script IN_LIST scripts)
    continue()
  endif()
  list(APPEND scripts "${script}")
  file(STRINGS "${script}" includes REGEX "include\\(\"[^\"]*cmake_install\\.cmake\"\\)")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE ".*include\\(\"([^\"]*cmake_install\\.cmake)\"\\).*" "\\1" included
      "${line}")
    list(APPEND unread "${included}")
  endforeach()
endwhile()

# The components, as the build's install scripts name them.
set(components "")
foreach(script IN LISTS scripts)
  file(STRINGS "${script}" lines REGEX "CMAKE_INSTALL_COMPONENT STREQUAL \"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "CMAKE_INSTALL_COMPONENT STREQUAL \"[^\"]+\"" found "${line}")
    foreach(match IN LISTS found)
      string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" component "${match}")
      list(APPEND components "${component}")
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES components)
list(SORT components)
message(STATUS "components: ${components}")
foreach(expected Runtime Development)
  if(NOT expected IN_LIST components)
    message(FATAL_ERROR "no install component ${expected}")
  endif()
endforeach()

install_into("${WORK_DIR}/all")
installed_files("${WORK_DIR}/all" all)

set(claimed "")
foreach(component IN LISTS components)
  if(NOT component MATCHES "(Runtime|Development)$")
    message(FATAL_ERROR "install component ${component} is neither a Runtime nor a "
      "Development component: its files would be in no package")
  endif()
  install_into("${WORK_DIR}/${component}" --component "${component}")
  installed_files("${WORK_DIR}/${component}" files)
  if(NOT files)
    message(FATAL_ERROR "install component ${component} installs nothing")
  endif()
  foreach(file IN LISTS files)
    if(file IN_LIST claimed)
      message(FATAL_ERROR "${file} is installed by two components (${component} and another)")
    endif()
    set(shared_library OFF)
    if(file MATCHES "\\.so\\.[0-9]+(\\.[0-9]+)*$" OR file MATCHES "\\.dll$")
      set(shared_library ON)
    endif()
    if(component MATCHES "Runtime$" AND NOT shared_library)
      message(FATAL_ERROR "${component} installs ${file}, which is no shared library")
    elseif(component MATCHES "Development$" AND shared_library)
      message(FATAL_ERROR "${component} installs the shared library ${file}")
    endif()
  endforeach()
  list(APPEND claimed ${files})
endforeach()
list(SORT claimed)
if(NOT claimed STREQUAL all)
  set(unclaimed ${all})
  list(REMOVE_ITEM unclaimed ${claimed})
  message(FATAL_ERROR "installed by no component: ${unclaimed}")
endif()
list(LENGTH all count)
message(STATUS "${count} files, each in one component: ok")
