// The kernel services available to drivers of the simulated host.

#ifndef TOLVA_SIM_INCLUDE_WDK_WDM_H_
#define TOLVA_SIM_INCLUDE_WDK_WDM_H_

#include "wdk/excpt.h"
#include "wdk/io.h"
#include "wdk/ke.h"
#include "wdk/mm.h"
#include "wdk/nt_types.h"

extern "C" {

// A store to a device register mapped into memory (a doorbell): the device
// sees it at once, as it does a posted write on the bus.
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_WDK_WDM_H_
