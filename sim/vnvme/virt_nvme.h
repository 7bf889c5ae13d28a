// The product's virtual NVMe controller driver as the simulated host provides
// it: the control device of the RAID engine. It serves
// IOCTL_MINIPORT_PROCESS_SERVICE_IRP envelopes {u32 total = payload + 16,
// u32 request code, u32 payload length, payload, 4 zero bytes}, answering
// from the kernel library's exports or from its own tables.
//
// Tests make a request code fail with a machine fault: api kFaultApi, the
// request code as control code, the Windows error, and `pending` to complete
// the request pending first.

#ifndef TOLVA_SIM_VNVME_VIRT_NVME_H_
#define TOLVA_SIM_VNVME_VIRT_NVME_H_

#include <cstdint>

namespace vnvme {

inline constexpr const char* kFaultApi = "VirtNvmeRequest";
inline constexpr const char* kService = "tolvavnvme";
inline constexpr const char* kVersionText = "1.0.0.0";

constexpr uint32_t kServiceIrp = 0x4D038;  // IOCTL_MINIPORT_PROCESS_SERVICE_IRP
constexpr uint32_t kEnvelopeOverhead = 16;

constexpr uint32_t Code(uint32_t function) {
  return 0x40000u + function * 4u;
}
enum Request : uint32_t {
  kGetDmaPool = Code(0x900),
  kMapAddress = Code(0x901),
  kUnmapAddress = Code(0x902),
  kGetPrealloc = Code(0x903),
  kQueryPciNvme = Code(0x904),
  kPciNvmeDealloc = Code(0x905),
  kPciNvmeReset = Code(0x906),
  kAllocId = Code(0x907),
  kFreeId = Code(0x908),
  kBlkCreate = Code(0x909),
  kBlkDestroy = Code(0x90A),
  kBlkReset = Code(0x90B),
  kDgCreate = Code(0x90C),
  kDgDestroy = Code(0x90D),
  kVdCreate = Code(0x90E),
  kVdDestroy = Code(0x90F),
  kVdResume = Code(0x911),
  kGetCpuNr = Code(0x913),
  kDgReset = Code(0x915),
  kDblfwSetup = Code(0x916),
  kDblfwClear = Code(0x917),
  kGetVersion = Code(0x918),
  kForcekmemSet = Code(0x919),
  kPciInternalIo = Code(0x91B),
  kOpalSecuritySend = Code(0x91D),
  kOpalSecurityRecv = Code(0x91E),
  kSetPdDgId = Code(0x91F),
  kPciNvmeCtrlerDisable = Code(0x920),
  kDgResume = Code(0x921),
  kGetTestInfo = Code(0x922),
  kPciConfigRead = Code(0xD13),
  kPciConfigWrite = Code(0xD14),
};

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_VIRT_NVME_H_
