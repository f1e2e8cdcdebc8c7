# The install step of scripts/demo and scripts/test, given a package that
# does not exist: it stops with a message that names the package and the
# command that would install it, and exits non-zero. As root it finds the
# package missing from the archive; as a user with neither root nor sudo
# (where setpriv can make one), it says it cannot install; that user runs a
# copy of the script in a folder of its own under /tmp, since it may not be
# able to enter the clone (a home directory, say).
#
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<dir> -P check_install_packages.cmake

set(list "${WORK_DIR}/packages.txt")
file(WRITE "${list}" "test: lumeth-time-no-such-package\n")

function(expect_refusal what script list)
  execute_process(COMMAND ${ARGN} "${script}" --packages-file "${list}" test
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: exited 0 with a package that does not exist\n${out}${err}")
  endif()
  foreach(expected "missing: lumeth-time-no-such-package"
      "apt-get install --no-install-recommends lumeth-time-no-such-package")
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the message does not say '${expected}':\n${err}")
    endif()
  endforeach()
  message(STATUS "${what}: refused, exit ${result}")
endfunction()

expect_refusal("as this user" "${SOURCE_DIR}/scripts/install-packages" "${list}")
find_program(SETPRIV setpriv)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(SETPRIV AND uid STREQUAL "0")
  string(RANDOM LENGTH 12 suffix)
  set(shared "/tmp/lumeth-time-install-packages-${suffix}")
  file(MAKE_DIRECTORY "${shared}")
  file(CHMOD "${shared}" DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(COPY "${SOURCE_DIR}/scripts/install-packages" "${list}" DESTINATION "${shared}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  expect_refusal("as nobody" "${shared}/install-packages" "${shared}/packages.txt"
    "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups)
  file(REMOVE_RECURSE "${shared}")
endif()
