// Text conversion between the code pages and wide text. Wide text is UTF-32
// here (wchar_t is 32 bits); CP_ACP and CP_OEMCP are UTF-8, as on a system
// whose code page is UTF-8.

#ifndef TOLVA_SIM_WIN32_STRINGAPISET_H_
#define TOLVA_SIM_WIN32_STRINGAPISET_H_

#include "minwindef.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

// cbMultiByte / cchWideChar -1: the input ends at its zero, which is
// converted too. Output size 0: returns the size needed.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

#endif  // TOLVA_SIM_WIN32_STRINGAPISET_H_
