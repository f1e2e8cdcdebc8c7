# run(<what> <command> <arg>...), for the install checks (cmake -P scripts):
# runs the command, stops the script with the command and its output where
# it fails, and says "<what>: ok" where it succeeds. Where RUN_ENV is set
# (arguments of `cmake -E env`, such as --unset=LD_LIBRARY_PATH), the
# command runs in that environment.
#
# The arguments go to execute_process as they came: copied into a variable
# first, an argument holding an escaped semicolon (a WINEPATH) would be
# split in two.

function(run what)
  if(RUN_ENV)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${RUN_ENV} ${ARGN}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  else()
    execute_process(COMMAND ${ARGN}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${ARGN}\n${output}")
  endif()
  message(STATUS "${what}: ok")
endfunction()
