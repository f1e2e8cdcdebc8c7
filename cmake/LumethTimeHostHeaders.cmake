# Finding the headers-only libraries the Asio modules build on, for the
# project's build and for the installed package (LumethTimeConfig.cmake
# includes this file), so both find them the same way.

include_guard(GLOBAL)

# lumeth_time_find_headers(<var> <header> STAGE <dir> ENTRIES <entry>...
#   DOC <text>)
#
# Sets the cache variable <var> to the folder that holds <header>. When
# cross-building for Windows and the target's root has no copy, the build
# host's serves (headers-only libraries are the same for every platform),
# through the folder <dir> that links the host's <entry>... and nothing
# else: the host's include folder itself would put its C library's headers
# before the target's.
function(lumeth_time_find_headers var header)
  cmake_parse_arguments(H "" "STAGE;DOC" "ENTRIES" ${ARGN})
  find_path(${var} ${header} DOC "${H_DOC}")
  if(${var} OR NOT (WIN32 AND CMAKE_CROSSCOMPILING))
    return()
  endif()
  find_path(host ${header} NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
  if(NOT host)
    return()
  endif()
  file(MAKE_DIRECTORY "${H_STAGE}")
  foreach(entry IN LISTS H_ENTRIES)
    if(NOT EXISTS "${H_STAGE}/${entry}")
      file(CREATE_LINK "${host}/${entry}" "${H_STAGE}/${entry}" SYMBOLIC)
    endif()
  endforeach()
  set(${var} "${H_STAGE}" CACHE PATH "${H_DOC}" FORCE)
endfunction()
