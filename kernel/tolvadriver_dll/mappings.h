// Mappings of shared memory into processes, as the library sets them up and
// tears them down.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_MAPPINGS_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_MAPPINGS_H_

namespace tolvadrv {

// No live mapping; the mappings of each process are removed when it ends.
void InitMappings();
// Removes every live mapping, before the memory behind them is freed.
void ReleaseAllMappings();

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_MAPPINGS_H_
