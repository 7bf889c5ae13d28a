#ifndef TOLVA_SIM_WIN32_OBJBASE_H_
#define TOLVA_SIM_WIN32_OBJBASE_H_
#include "combaseapi.h"
#endif  // TOLVA_SIM_WIN32_OBJBASE_H_
