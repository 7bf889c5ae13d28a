// The kernel services available to drivers of the simulated host.

#ifndef TOLVA_SIM_INCLUDE_WDK_WDM_H_
#define TOLVA_SIM_INCLUDE_WDK_WDM_H_

#include "wdk/excpt.h"
#include "wdk/io.h"
#include "wdk/ke.h"
#include "wdk/mm.h"
#include "wdk/nt_types.h"

#endif  // TOLVA_SIM_INCLUDE_WDK_WDM_H_
