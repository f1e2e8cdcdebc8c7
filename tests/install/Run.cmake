# run(<what> <command> <arg>...), for the install checks (cmake -P scripts):
# runs the command, stops the script with the command and its output where
# it fails, and says "<what>: ok" where it succeeds. Where RUN_ENV is set
# (arguments of `cmake -E env`, such as --unset=LD_LIBRARY_PATH), the
# command runs in that environment.

function(run what)
  set(command ${ARGN})
  if(RUN_ENV)
    set(command "${CMAKE_COMMAND}" -E env ${RUN_ENV} ${ARGN})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${ARGN}\n${output}")
  endif()
  message(STATUS "${what}: ok")
endfunction()
