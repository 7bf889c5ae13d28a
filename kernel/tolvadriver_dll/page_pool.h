// The page pools of the listed NUMA nodes as the library sets them up: one
// ring of free pages over each node's kernel pool.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_PAGE_POOL_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_PAGE_POOL_H_

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {

// A full pool for each node that `pools` lists; false when a pool's memory
// cannot be had (what was made stays until FreePagePools).
bool CreatePagePools(const DmaPoolDescription& pools);
void FreePagePools();

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_PAGE_POOL_H_
