#include "Lumeth/Time/Clock.h"

#include "Win32.h"

namespace Lumeth {
namespace Time {

// Defined here so that IClock's vtable and type information live in the
// library, the one place every module finds them.
IClock::~IClock() = default;

}  // namespace Time
}  // namespace Lumeth

#if defined(__MINGW32__)

// MinGW-w64's DLL startup runs a thread-local-storage callback where the
// DLL has one, and the runtime object that supplies it also gives the DLL a
// TLS directory. The library has no thread-local data: it names the
// callback itself, as none, so that object is not linked in.
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;

// What the Windows runtime's default DLL entry does (MinGW-w64's default
// returns TRUE and nothing more): the library keeps nothing per thread, so
// it asks for no thread attach and detach notifications, and loading never
// fails on its account. Nothing else runs at load.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
#endif
