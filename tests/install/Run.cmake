# run(<what> <command> <arg>...), for the install checks (cmake -P scripts):
# runs the command, stops the script with the command and its output where
# it fails, and says "<what>: ok" where it succeeds. Where RUN_ENV is set
# (arguments of `cmake -E env`, such as --unset=LD_LIBRARY_PATH), the
# command runs in that environment.

# ARGN is expanded once, straight into execute_process: copying it into a
# variable first would expand it twice and split an argument whose
# semicolons the caller escaped (a Windows search path).
function(run what)
  set(env)
  if(RUN_ENV)
    set(env "${CMAKE_COMMAND}" -E env ${RUN_ENV})
  endif()
  execute_process(COMMAND ${env} ${ARGN} RESULT_VARIABLE result
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${ARGN}\n${output}")
  endif()
  message(STATUS "${what}: ok")
endfunction()
