// <windows.h>, with the least of it: no min/max macros, none of the rarely
// used parts. Private to the library's Windows code.

#ifndef LUMETH_TIME_SRC_WIN32_H_
#define LUMETH_TIME_SRC_WIN32_H_

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#endif  // LUMETH_TIME_SRC_WIN32_H_
