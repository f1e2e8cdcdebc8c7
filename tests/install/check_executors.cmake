# The executor consumers (strand-bound factories, AsyncWait) built against
# the installed package with the sanitizers the library was built with, and
# run: under ThreadSanitizer, a handler that ran outside its strand races.
#
# Run by CTest as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=...
#   -DGENERATOR=... -DCXX=... -DSANITIZE=<list> -DHAS_ASIO=<0|1>
#   -DHAS_BOOST_ASIO=<0|1> -P <this file>

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
run("configure the consumer" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/install/consumer"
  -B "${WORK_DIR}/build" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}"
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=${SANITIZE}")
set(programs)
if(HAS_ASIO)
  list(APPEND programs executor_consumer job_server_consumer)
endif()
if(HAS_BOOST_ASIO)
  list(APPEND programs boost_executor_consumer boost_job_server_consumer)
endif()
foreach(program IN LISTS programs)
  run("build ${program}" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" --target ${program})
  run("run ${program} (-fsanitize=${SANITIZE})" "${WORK_DIR}/build/${program}")
endforeach()
