#include "sim/nvme_ssd/nvme_ssd.h"

#include <array>
#include <atomic>
#include <stdexcept>

#include "sim/machine/io_aliases.h"
#include "sim/machine/machine.h"
#include "sim/machine/pci_config.h"
#include "sim/nvme_ssd/controller.h"
#include "sim/nvme_ssd/pci_function.h"

namespace sim {

struct NvmeSsd::Impl {
  Impl(const NvmeSsdConfig& config, DmaSpace& dma, Machine* machine)
      : controller(config, dma, machine) {}
  Controller controller;
};

namespace {

// The live SSDs, so that a register access by address finds its device
// without a lock. A look by address goes over the slots ever used only:
// device code asks it of every word it wakes waiters on, most of which are
// memory, so it would otherwise read every slot each time.
constexpr size_t kMostSsds = 256;
std::array<std::atomic<NvmeSsd*>, kMostSsds> live_ssds{};
std::atomic<size_t> slots_used{0};
// Moves on with every SSD enlisted or delisted.
std::atomic<uint64_t> ssds_generation{0};

void Enlist(NvmeSsd* ssd) {
  for (size_t i = 0; i < kMostSsds; ++i) {
    NvmeSsd* expected = nullptr;
    if (!live_ssds[i].compare_exchange_strong(expected, ssd)) continue;
    size_t used = slots_used.load();
    while (used < i + 1 && !slots_used.compare_exchange_weak(used, i + 1)) {
    }
    ssds_generation.fetch_add(1, std::memory_order_release);
    return;
  }
  throw std::runtime_error("too many simulated NVMe SSDs");
}

void Delist(NvmeSsd* ssd) {
  for (auto& slot : live_ssds) {
    NvmeSsd* expected = ssd;
    if (!slot.compare_exchange_strong(expected, nullptr)) continue;
    ssds_generation.fetch_add(1, std::memory_order_release);
    return;
  }
}

// The SSD whose own bar0() holds `at`.
NvmeSsd* FindByOwnBar(uintptr_t at, uint32_t* offset) {
  size_t used = slots_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    NvmeSsd* ssd = live_ssds[i].load(std::memory_order_acquire);
    if (ssd == nullptr) continue;
    auto base = reinterpret_cast<uintptr_t>(ssd->bar0());
    if (at >= base && at < base + kBar0Bytes) {
      if (offset) *offset = static_cast<uint32_t>(at - base);
      return ssd;
    }
  }
  return nullptr;
}

NvmeSsd* FindByAnyView(const volatile void* address, uint32_t* offset) {
  if (NvmeSsd* ssd = FindByOwnBar(reinterpret_cast<uintptr_t>(address), offset)) return ssd;
  // Another view of the BAR (the kernel maps it into processes, where the
  // GPU rings its doorbells) stands for the same registers.
  const volatile void* original = ResolveIoAlias(address);
  return original ? FindByOwnBar(reinterpret_cast<uintptr_t>(original), offset) : nullptr;
}

// What each thread last found for a few pages: the simulated GPU's blocks
// ask it of every word they wake waiters on, the same few doorbell and ring
// pages over and over, and most of those pages are plain memory, which only
// a walk over every SSD and every view tells.
struct PageLook {
  uintptr_t page = 0;  // 0: none
  uint64_t ssds = 0, aliases = 0;
  NvmeSsd* ssd = nullptr;  // null: no BAR shows the page
  uint32_t page_offset = 0;
};
constexpr int kRememberedPages = 8;
constexpr uintptr_t kPageBytes = 4096;
thread_local PageLook t_page_looks[kRememberedPages];

}  // namespace

std::unique_ptr<NvmeSsd> NvmeSsd::Open(Machine& machine, std::string_view instance_id,
                                       DmaSpace& dma) {
  auto state = machine.State();
  const nlohmann::json* entry = nullptr;
  auto ssds = state->find("nvme");
  if (ssds != state->end() && ssds->is_array()) {
    for (const auto& e : *ssds) {
      if (EqualsIgnoreCase(e.value("device", ""), instance_id)) entry = &e;
    }
  }
  std::optional<Device> device = machine.FindDevice(instance_id);
  if (entry == nullptr || !device) {
    throw std::invalid_argument("no simulated NVMe SSD " + std::string(instance_id));
  }
  NvmeSsdConfig config = NvmeSsdConfigFromJson(*entry, machine.folder());
  if (device->pci && !device->pci->config_file.empty()) {
    config.pci_config = machine.HostPath(device->pci->config_file);
    ReadNvmePciIds(config.pci_config, *entry, &config);
    PrepareNvmePciFunction(config.pci_config, &config);
  }
  return std::unique_ptr<NvmeSsd>(new NvmeSsd(config, dma, &machine));
}

NvmeSsd::NvmeSsd(const NvmeSsdConfig& config, DmaSpace& dma) : NvmeSsd(config, dma, nullptr) {}

NvmeSsd::NvmeSsd(const NvmeSsdConfig& config, DmaSpace& dma, Machine* machine) {
  ValidateNvmeSsdConfig(config);
  impl_ = std::make_unique<Impl>(config, dma, machine);
  Enlist(this);
}

NvmeSsd::~NvmeSsd() {
  Delist(this);
}

const NvmeSsdConfig& NvmeSsd::config() const {
  return impl_->controller.config();
}
uint8_t* NvmeSsd::bar0() {
  return impl_->controller.bar0();
}
int NvmeSsd::bar0_fd() const {
  return impl_->controller.bar0_fd();
}

uint32_t NvmeSsd::ReadRegister32(uint32_t offset) {
  return impl_->controller.ReadRegister32(offset);
}

uint64_t NvmeSsd::ReadRegister64(uint32_t offset) {
  uint64_t low = impl_->controller.ReadRegister32(offset);
  return low | uint64_t{impl_->controller.ReadRegister32(offset + 4)} << 32;
}

void NvmeSsd::WriteRegister32(uint32_t offset, uint32_t value) {
  impl_->controller.WriteRegister32(offset, value);
}

void NvmeSsd::WriteRegister64(uint32_t offset, uint64_t value) {
  impl_->controller.WriteRegister32(offset, static_cast<uint32_t>(value));
  impl_->controller.WriteRegister32(offset + 4, static_cast<uint32_t>(value >> 32));
}

void NvmeSsd::Notify() {
  impl_->controller.Notify();
}

void NvmeSsd::NotifyStore(uint32_t offset) {
  impl_->controller.NotifyStore(offset);
}

NvmeSsd* NvmeSsd::FindByBar(const volatile void* address, uint32_t* offset) {
  // The generations are read before the walk: a change during it leaves
  // what it found remembered with the older ones.
  const uint64_t ssds = ssds_generation.load(std::memory_order_acquire);
  const uint64_t aliases = IoAliasGeneration();
  const auto at = reinterpret_cast<uintptr_t>(address);
  const uintptr_t page = at & ~(kPageBytes - 1);
  PageLook& look = t_page_looks[page / kPageBytes % kRememberedPages];
  if (look.page != page || look.ssds != ssds || look.aliases != aliases) {
    // A BAR and each view of it are whole pages: the page's first word names
    // its device and offset.
    uint32_t page_offset = 0;
    NvmeSsd* ssd = FindByAnyView(reinterpret_cast<const volatile void*>(page), &page_offset);
    look = {page, ssds, aliases, ssd, page_offset};
  }
  if (look.ssd && offset) *offset = look.page_offset + static_cast<uint32_t>(at - page);
  return look.ssd;
}

void NvmeSsd::ConnectInterrupts(InterruptRoutine routine) {
  impl_->controller.ConnectInterrupts(std::move(routine));
}

void NvmeSsd::DisconnectInterrupts() {
  impl_->controller.DisconnectInterrupts();
}

void NvmeSsd::SetSecurityHandler(std::shared_ptr<SecurityHandler> handler) {
  impl_->controller.SetSecurityHandler(std::move(handler));
}

void NvmeSsd::InjectFault(const NvmeCommandFault& fault) {
  impl_->controller.InjectFault(fault);
}
void NvmeSsd::ClearFaults() {
  impl_->controller.ClearFaults();
}
void NvmeSsd::Hang() {
  impl_->controller.Hang();
}
void NvmeSsd::SurpriseRemove() {
  impl_->controller.SurpriseRemove();
}
bool NvmeSsd::removed() const {
  return impl_->controller.removed();
}
uint64_t NvmeSsd::completed_commands() const {
  return impl_->controller.completed_commands();
}

}  // namespace sim
