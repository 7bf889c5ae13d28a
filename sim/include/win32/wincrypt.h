// The cryptography API's blob type and, as on Windows, the data protection
// calls of dpapi.h.

#ifndef TOLVA_SIM_WIN32_WINCRYPT_H_
#define TOLVA_SIM_WIN32_WINCRYPT_H_

#include "dpapi.h"

#endif  // TOLVA_SIM_WIN32_WINCRYPT_H_
