// Memory that COM-style calls hand out (SHGetKnownFolderPath).

#ifndef TOLVA_SIM_WIN32_COMBASEAPI_H_
#define TOLVA_SIM_WIN32_COMBASEAPI_H_

#include "minwindef.h"

LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

#endif  // TOLVA_SIM_WIN32_COMBASEAPI_H_
