// Structured exception handling as a driver writes it:
//
//   __try {
//     MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
//   } __except (EXCEPTION_EXECUTE_HANDLER) {
//     ...
//   }
//
// The simulated kernel raises the failures that Windows raises as structured
// exceptions (a failed probe, a failed user-mode mapping) as a C++ exception
// of its own, which the handler catches. Every handler runs as if its filter
// said EXCEPTION_EXECUTE_HANDLER, the only filter the system's drivers use.

#ifndef TOLVA_SIM_INCLUDE_WDK_EXCPT_H_
#define TOLVA_SIM_INCLUDE_WDK_EXCPT_H_

#include "wdk/nt_types.h"

namespace sim {

// What the simulated kernel throws for a structured exception; only the
// macros below and the simulated host itself name it.
struct __attribute__((visibility("default"))) KernelException {
  NTSTATUS status;
};

}  // namespace sim

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// The C++ library defines __try the same way when exceptions are on.
#ifndef __try
#define __try try
#endif
// The formatter reads __except as the keyword and would split the macro.
// clang-format off
#define __except(filter) catch (const ::sim::KernelException&)
// clang-format on

#endif  // TOLVA_SIM_INCLUDE_WDK_EXCPT_H_
