# Cross-build for 64-bit Windows with Debian's MinGW-w64, POSIX thread model
# (std::thread and std::mutex exist), tested under Wine:
#
#   cmake --workflow --preset windows
#
# Debian packages: g++-mingw-w64-x86-64-posix (the compiler), wine64 (to
# run the tests), googletest (its sources, built here for the target).
#
# A program of your own against an install of the windows preset:
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<this file> \
#     -DCMAKE_PREFIX_PATH=<the install prefix>

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LUMETH_TIME_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(LUMETH_TIME_MINGW_CXX ${LUMETH_TIME_MINGW_TRIPLE}-g++-posix)
find_program(LUMETH_TIME_MINGW_CC ${LUMETH_TIME_MINGW_TRIPLE}-gcc-posix)
if(NOT LUMETH_TIME_MINGW_CXX OR NOT LUMETH_TIME_MINGW_CC)
  message(FATAL_ERROR "The Windows cross-build needs MinGW-w64 with POSIX threads: "
    "${LUMETH_TIME_MINGW_TRIPLE}-g++-posix was not found (Debian: "
    "sudo apt-get install g++-mingw-w64-x86-64-posix wine64 googletest)")
endif()
set(CMAKE_CXX_COMPILER "${LUMETH_TIME_MINGW_CXX}")
# Without a futex, MinGW's libstdc++ waits on atomics (std::binary_semaphore,
# and so ~std::stop_callback) through a shared pool of mutexes and condition
# variables that can lose a wake-up: a stop callback's destructor then
# hangs now and then. With this, its semaphores are winpthreads' sem_t. It
# changes the layout of the stop state, so every translation unit of a
# program that shares a std::stop_token must be built with it: the whole
# program, as here (Lumeth::TimeScheduling, whose Await.h takes stop
# tokens, also carries it to its users as a compile definition).
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_C_COMPILER "${LUMETH_TIME_MINGW_CC}")
set(CMAKE_RC_COMPILER ${LUMETH_TIME_MINGW_TRIPLE}-windres)

# Libraries, headers and packages for Windows come from MinGW-w64's root,
# and from the prefixes the project names in CMAKE_PREFIX_PATH (an install
# of this library from the windows preset, say), searched as they are.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMETH_TIME_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
