// A PCIe NVMe SSD of the simulated machine: the controller behind one PCI
// function, as a driver sees it.
//
// - Configuration space is the PCI function's file in the machine folder
//   (read and written by the platform's configuration-space calls). Opening
//   the SSD brings its PCI Express and MSI-X capabilities up to date there:
//   BAR0 holds the MSI-X table at kMsixTableOffset and the pending-bit array
//   at kMsixPbaOffset (see sim/machine/nvme_layout.h).
// - BAR0 (kBar0Bytes) is memory: the register file (CAP, VS, INTMS/INTMC, CC,
//   CSTS, AQA, ASQ, ACQ) and the doorbells from 0x1000 with the stride of
//   CAP.DSTRD. The platform maps bar0() (or its memfd) for the driver. Plain
//   stores to doorbells and CC are seen by the controller within its idle poll
//   period; a store followed by Notify(), or a WriteRegister call, is seen at
//   once. WriteRegister also gives the registers their hardware behaviour
//   (read-only fields, INTMS/INTMC write-one-to-set/clear).
// - A controller thread executes the commands: it spins briefly after work,
//   then sleeps until Notify() or the poll period. The per-command path takes
//   no lock.
// - Interrupts: each completion queue with interrupts enabled raises its
//   MSI-X vector (the admin queue vector 0) after the controller posted
//   completions to it, or once the interrupt coalescing feature's threshold
//   or time is reached; the vector is delivered to the connected routine on
//   the controller thread, unless masked in the MSI-X table (then it is
//   pending until unmasked). INTMS/INTMC only hold their mask: with MSI-X
//   the host does not use them.
// - DMA: queue bases and PRP entries are bus addresses resolved through the
//   DmaSpace given at creation.

#ifndef TOLVA_SIM_NVME_SSD_NVME_SSD_H_
#define TOLVA_SIM_NVME_SSD_NVME_SSD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sim/machine/nvme_layout.h"
#include "sim/nvme_ssd/dma_space.h"
#include "sim/nvme_ssd/nvme_ssd_config.h"
#include "sim/nvme_ssd/security_handler.h"

namespace sim {

class Machine;

// The name every SSD's controller thread carries, so that a profile or a
// benchmark can tell the model's work from the host's.
inline constexpr char kControllerThreadName[] = "ssd-controller";

// A command that fails with a given status instead of running.
struct NvmeCommandFault {
  bool admin = false;             // the admin queue; otherwise any I/O queue
  std::optional<uint8_t> opcode;  // none: every opcode
  uint16_t status = 0x0006;       // status field, e.g. nvme::kInternalError
  int skip = 0;                   // matching commands that pass first (nth = skip + 1)
  int count = 1;                  // commands that fail; -1 for ever
};

class NvmeSsd {
 public:
  // Opens the SSD of the machine's device `instance_id`: its "nvme" entry of
  // machine.json, its backing file and configuration space. Faults of the
  // machine for this device (apis "NvmeAdminCommand" and "NvmeIoCommand" with
  // the opcode as control code and the status field as error, "NvmeHang") are
  // taken over by the controller each time it is enabled. Throws
  // std::invalid_argument when the machine has no such SSD.
  static std::unique_ptr<NvmeSsd> Open(Machine& machine, std::string_view instance_id,
                                       DmaSpace& dma);
  // A free-standing SSD (tests, benchmarks). `dma` must outlive it.
  NvmeSsd(const NvmeSsdConfig& config, DmaSpace& dma);
  ~NvmeSsd();  // stops the controller thread
  NvmeSsd(const NvmeSsd&) = delete;
  NvmeSsd& operator=(const NvmeSsd&) = delete;

  const NvmeSsdConfig& config() const;

  // BAR0 as memory; stays mapped for the SSD's life.
  uint8_t* bar0();
  // Memory file behind bar0() (offset 0, kBar0Bytes), to map it elsewhere.
  // Views of it that outlive the SSD read all ones, as a pulled device does.
  int bar0_fd() const;
  uint64_t bar0_address() const { return config().bar0_address; }

  // Register access with the hardware's side effects; 64-bit registers (CAP,
  // ASQ, ACQ) may also be accessed as two dwords. Writes wake the controller.
  uint32_t ReadRegister32(uint32_t offset);
  uint64_t ReadRegister64(uint32_t offset);
  void WriteRegister32(uint32_t offset, uint32_t value);
  void WriteRegister64(uint32_t offset, uint64_t value);
  // Wakes the controller after plain stores to BAR0.
  void Notify();
  // The same after a plain store to the register at `offset`; the store of a
  // completion queue's head wakes it only when it waits for room there.
  void NotifyStore(uint32_t offset);
  // The SSD whose BAR0 holds `address` (a host address inside some bar0(),
  // or inside a further view of it that the kernel recorded as one: see
  // sim/machine/io_aliases.h), with the offset in it; null when none does.
  static NvmeSsd* FindByBar(const volatile void* address, uint32_t* offset);

  // MSI-X delivery. The routine runs on the controller thread and should not
  // block. Disconnect returns once no call of the routine is running.
  using InterruptRoutine = std::function<void(uint16_t vector)>;
  void ConnectInterrupts(InterruptRoutine routine);
  void DisconnectInterrupts();

  // Security Send/Receive go here; by default a StoringSecurityHandler.
  void SetSecurityHandler(std::shared_ptr<SecurityHandler> handler);

  // Faults. A hang stops the controller answering commands (nothing is
  // fetched or completed) until the next controller reset. A surprise removal
  // makes every register read all ones and stops the controller for good.
  void InjectFault(const NvmeCommandFault& fault);
  void ClearFaults();
  void Hang();
  void SurpriseRemove();
  bool removed() const;

  // Commands the controller completed since creation (admin and I/O).
  uint64_t completed_commands() const;

  struct Impl;

 private:
  NvmeSsd(const NvmeSsdConfig& config, DmaSpace& dma, Machine* machine);

  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_NVME_SSD_H_
