// Physical Region Page entries: how a command describes its data buffer. PRP1
// points at the first page (with an offset); PRP2 at the second page when the
// transfer ends there, otherwise at a list of page addresses whose last entry
// chains to the next list page.

#ifndef TOLVA_SIM_NVME_SSD_PRP_H_
#define TOLVA_SIM_NVME_SSD_PRP_H_

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "sim/nvme_ssd/dma_space.h"

namespace sim {

inline constexpr uint64_t kMemoryPageBytes = 4096;  // CC.MPS 0, the only size served

// Resolves the host memory of a `bytes`-long transfer into `segments`
// (cleared first; host-adjacent pages are merged). Returns the NVMe status:
// success, PRP Offset Invalid for a misaligned entry, or Data Transfer Error
// for an address the device cannot reach.
uint16_t ResolvePrps(DmaSpace& dma, uint64_t prp1, uint64_t prp2, uint64_t bytes,
                     std::vector<iovec>* segments);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_PRP_H_
