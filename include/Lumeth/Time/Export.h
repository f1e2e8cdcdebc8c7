// Symbol visibility of the Lumeth Time library.
//
// The library is built with hidden visibility; every class of Lumeth::Time is
// marked with LUMETH_TIME_API so that its members, its vtable and its type
// information are visible to other modules, which may construct, copy, derive
// from and dynamic_cast every class.

#ifndef LUMETH_TIME_EXPORT_H_
#define LUMETH_TIME_EXPORT_H_

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(LUMETH_TIME_BUILDING)
#define LUMETH_TIME_API __declspec(dllexport)
#else
#define LUMETH_TIME_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define LUMETH_TIME_API __attribute__((visibility("default")))
#else
#define LUMETH_TIME_API
#endif

#endif  // LUMETH_TIME_EXPORT_H_
