// The library's load and unload (DllInitialize, DllUnload, exported in
// tolvadriver_dll.h) and its log, which every part of the library prints to.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_ENTRY_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_ENTRY_H_

namespace tolvadrv {

// Prints "[TOLVA Error]" and then the message, as two debug prints.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_LIBRARY_ENTRY_H_
