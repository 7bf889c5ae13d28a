// Register stores of drivers: the memory store, then a wake-up of the
// simulated SSD whose BAR holds the register, whose controller may be asleep.

#include "sim/nvme_ssd/nvme_ssd.h"
#include "wdk/wdm.h"

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
  __atomic_store_n(reg, value, __ATOMIC_RELEASE);
  uint32_t offset;
  if (sim::NvmeSsd* ssd = sim::NvmeSsd::FindByBar(reg, &offset)) ssd->NotifyStore(offset);
}
