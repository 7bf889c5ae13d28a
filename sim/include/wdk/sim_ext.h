// Services of the simulated host that have no kernel call of the same form:
// configuration-space access by segment, and the device faults that tests
// inject. Only parts of the simulated host (and tests) include this header;
// the system's drivers call the kernel through wdk/wdm.h alone.

#ifndef TOLVA_SIM_INCLUDE_WDK_SIM_EXT_H_
#define TOLVA_SIM_INCLUDE_WDK_SIM_EXT_H_

#include "wdk/nt_types.h"

struct DEVICE_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT_SIM_FWD;

extern "C" {

// Configuration space of the PCI function segment:bus:device.function;
// `width` is 1, 2 or 4 bytes. STATUS_NO_SUCH_DEVICE when no such function
// exists, STATUS_INVALID_PARAMETER for a width or offset outside the space.
NTSTATUS SimPciReadConfig(ULONG segment, ULONG bus, ULONG device, ULONG function, ULONG offset, ULONG width,
                          PULONG value);
NTSTATUS SimPciWriteConfig(ULONG segment, ULONG bus, ULONG device, ULONG function, ULONG offset, ULONG width,
                           ULONG value);

// A fault that a test injected for requests of `code` on the device behind
// `physical_device` (machine faults with this `api`): TRUE with the Windows
// error to report and whether to pend first.
BOOLEAN SimTakeDeviceFault(PDEVICE_OBJECT_SIM_FWD physical_device, const char* api, ULONG code, PULONG error,
                           PBOOLEAN pending);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_WDK_SIM_EXT_H_
