// What the library reserves once, when it loads: for every listed NUMA node
// its DMA page sets (kernel pool, cached; GPU pool, non-cached; each with its
// table of physical addresses right after it), the GPU IPC page, the queue
// buffers and doorbell pages, and the tables of their addresses.

#ifndef TOLVA_KERNEL_TOLVADRIVER_DLL_SHARED_MEMORY_H_
#define TOLVA_KERNEL_TOLVADRIVER_DLL_SHARED_MEMORY_H_

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {

// Nothing reserved, as at load.
void InitSharedMemory();

// The page sets of every NUMA node with processors; false when one cannot
// be had. The sizes are in the description from then on.
bool AllocPageSets();
// The IPC page, the queue buffers and the doorbell pages, cleared.
bool AllocQueueBuffers();
// Each frees what was allocated, once, and clears what describes it.
void FreeQueueBuffers();
void FreePageSets();

const DmaPoolDescription& PoolDescription();

// A range of shared memory that a process may map, found by its key.
struct SharedRange {
  PMDL pool_mdl = nullptr;  // a node's whole pool, mapped through its own MDL
  uint64_t kaddr = 0;       // otherwise the system address of a buffer
  bool cached = false;      // a kernel pool
};
// Matches `address` and `length` against the nodes' pools, then by length
// against the IPC page, doorbell pages and queue buffers.
bool FindSharedRange(uint64_t address, uint64_t length, SharedRange* range);

}  // namespace tolvadrv

#endif  // TOLVA_KERNEL_TOLVADRIVER_DLL_SHARED_MEMORY_H_
