// Access to the controller's register window: single volatile accesses
// surrounded by full barriers. A window that is missing, or whose VS reads
// all ones, means the device is gone.

#ifndef TOLVA_KERNEL_TOLVANVME_REGISTERS_H_
#define TOLVA_KERNEL_TOLVANVME_REGISTERS_H_

#include "kernel/tolvanvme/hba_ext.h"

namespace tolvanvme {

inline uint32_t ReadReg32(TolvaNvmeHbaExt* a, uint32_t offset) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t v = StorPortReadRegisterUlong(a, reinterpret_cast<volatile ULONG*>(a->regs + offset));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return v;
}

inline void WriteReg32(TolvaNvmeHbaExt* a, uint32_t offset, uint32_t value) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  StorPortWriteRegisterUlong(a, reinterpret_cast<volatile ULONG*>(a->regs + offset), value);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline uint64_t ReadReg64(TolvaNvmeHbaExt* a, uint32_t offset) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint64_t v =
      StorPortReadRegisterUlong64(a, reinterpret_cast<volatile ULONG64*>(a->regs + offset));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return v;
}

inline void WriteReg64(TolvaNvmeHbaExt* a, uint32_t offset, uint64_t value) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  StorPortWriteRegisterUlong64(a, reinterpret_cast<volatile ULONG64*>(a->regs + offset), value);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline void WriteDoorbell(TolvaNvmeHbaExt* a, volatile ULONG* doorbell, uint32_t value) {
  StorPortWriteRegisterUlong(a, doorbell, value);
}

// The register window is mapped and VS does not read all ones.
inline bool DevicePresent(TolvaNvmeHbaExt* a) {
  return a->regs && ReadReg32(a, kRegVs) != kVsGone;
}

// Present, CTRL_READY and no controller fatal status.
inline bool ControllerReady(TolvaNvmeHbaExt* a) {
  return DevicePresent(a) && CtrlStateOf(a) == CTRL_READY &&
         (ReadReg32(a, kRegCsts) & kCstsCfs) == 0;
}

// Also adapter ADAPTER_READY and not busy.
inline bool AdapterReady(TolvaNvmeHbaExt* a) {
  return AdapterStateOf(a) == ADAPTER_READY && !IsBusy(a) && ControllerReady(a);
}

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_REGISTERS_H_
