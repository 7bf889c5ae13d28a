// How the SSD reaches host memory: bus addresses (PRP entries, queue bases)
// become host addresses through the platform's physical memory. The
// simulated kernel implements this over its physical address space; tests
// use a flat arena.

#ifndef TOLVA_SIM_NVME_SSD_DMA_SPACE_H_
#define TOLVA_SIM_NVME_SSD_DMA_SPACE_H_

#include <cstdint>

namespace sim {

class DmaSpace {
 public:
  virtual ~DmaSpace() = default;
  // Host address of the bus range [address, address + bytes), or null when the
  // range is not memory the device may reach. The SSD asks for one queue ring,
  // or for a run of memory pages that follow each other on the bus: a run
  // that is not one range of host memory may be refused, and the SSD then
  // asks for its pages one at a time. Called from the controller's thread.
  virtual uint8_t* Translate(uint64_t address, uint64_t bytes) = 0;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_DMA_SPACE_H_
