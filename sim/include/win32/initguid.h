// GUIDs are inline constants on this platform (guiddef.h); nothing to switch.
#ifndef TOLVA_SIM_WIN32_INITGUID_H_
#define TOLVA_SIM_WIN32_INITGUID_H_
#include "guiddef.h"
#endif  // TOLVA_SIM_WIN32_INITGUID_H_
