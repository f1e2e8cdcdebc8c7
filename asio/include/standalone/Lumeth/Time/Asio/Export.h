// Symbol visibility of the Lumeth Time Asio module.

#ifndef LUMETH_TIME_ASIO_EXPORT_H_
#define LUMETH_TIME_ASIO_EXPORT_H_

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(LUMETH_TIME_ASIO_BUILDING)
// Define LUMETH_TIME_ASIO_BUILDING only when compiling the DLL itself; its users need the import
// branch.
#define LUMETH_TIME_ASIO_API __declspec(dllexport)
#else
#define LUMETH_TIME_ASIO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
// Keeps marked symbols linkable from outside the shared library even under -fvisibility=hidden.
#define LUMETH_TIME_ASIO_API __attribute__((visibility("default")))
#else
#define LUMETH_TIME_ASIO_API
#endif

#endif  // LUMETH_TIME_ASIO_EXPORT_H_
