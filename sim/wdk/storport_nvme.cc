// Storport adapters of the machine's NVMe controllers: the simulated SSD
// behind each, reaching memory through the simulated physical address space,
// with its BAR0 an I/O window of that space for as long as the device is
// present.

#include <memory>

#include "sim/machine/machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace sim::storport {
namespace {

class PhysicalDma : public DmaSpace {
 public:
  // Each controller's thread keeps the allocations its last transfers lay
  // in, so that it need not take the memory's lock, which every controller
  // and the GPU contend for, for each page. A RAID member's command mostly
  // alternates between two (the host's pages and the GPU's buffers): one
  // remembered allocation would miss nearly every time.
  uint8_t* Translate(uint64_t address, uint64_t bytes) override {
    constexpr unsigned kRemembered = 4;
    thread_local PhysicalMemory::Run runs[kRemembered];
    thread_local unsigned next = 0;
    PhysicalMemory& memory = PhysicalMemory::Instance();
    uint64_t generation = memory.Generation();
    for (const PhysicalMemory::Run& run : runs) {
      uint64_t at = address - run.phys;
      if (address >= run.phys && at < run.bytes && bytes != 0 && bytes <= run.bytes - at &&
          run.generation == generation)
        return run.host + at;
    }
    return memory.TranslateRun(address, bytes, &runs[next++ % kRemembered]);
  }
};

PhysicalDma& Dma() {
  static PhysicalDma* d = new PhysicalDma();
  return *d;
}

class SsdAdapter : public AdapterDevice {
 public:
  explicit SsdAdapter(std::unique_ptr<NvmeSsd> ssd) : ssd_(std::move(ssd)) {
    window_ = PhysicalMemory::Instance().AddIoWindow(ssd_->bar0_address(), kBar0Bytes,
                                                     ssd_->bar0_fd(), ssd_->bar0());
  }
  ~SsdAdapter() override { CloseWindow(); }
  uint64_t bar_address() const override { return ssd_->bar0_address(); }
  uint32_t bar_bytes() const override { return kBar0Bytes; }
  uint8_t* bar() override { return ssd_->bar0(); }
  uint32_t Read32(uint32_t offset) override { return ssd_->ReadRegister32(offset); }
  void Write32(uint32_t offset, uint32_t value) override { ssd_->WriteRegister32(offset, value); }
  uint64_t Read64(uint32_t offset) override { return ssd_->ReadRegister64(offset); }
  void Write64(uint32_t offset, uint64_t value) override { ssd_->WriteRegister64(offset, value); }
  void Connect(std::function<void(uint32_t)> routine) override {
    ssd_->ConnectInterrupts([routine](uint16_t vector) { routine(vector); });
  }
  void Disconnect() override { ssd_->DisconnectInterrupts(); }
  void Remove() override {
    ssd_->SurpriseRemove();
    CloseWindow();
  }
  NvmeSsd* ssd() { return ssd_.get(); }

 private:
  void CloseWindow() {
    if (window_) PhysicalMemory::Instance().RemoveIoWindow(ssd_->bar0_address());
    window_ = false;
  }

  std::unique_ptr<NvmeSsd> ssd_;
  bool window_ = false;  // BAR0 is a window of the physical address space
};

const bool kRegistered = [] {
  SetDeviceOpener([](const std::string& instance_id) -> std::unique_ptr<AdapterDevice> {
    try {
      return std::make_unique<SsdAdapter>(NvmeSsd::Open(Machine::Current(), instance_id, Dma()));
    } catch (const std::exception&) {
      return nullptr;
    }
  });
  return true;
}();

}  // namespace

NvmeSsd* AdapterSsd(std::string_view instance_id) {
  auto* device = dynamic_cast<SsdAdapter*>(AdapterHardware(instance_id));
  return device ? device->ssd() : nullptr;
}

}  // namespace sim::storport
