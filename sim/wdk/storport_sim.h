// The simulated Storport port driver as the rest of the simulated host and
// tests see it: the hardware behind an adapter, the clock that Storport's
// timers and performance counter follow, and PnP events for adapters.
//
// An adapter starts with its device's IRP_MN_START_DEVICE: Storport opens the
// hardware of the machine's device, fills the port configuration from its PCI
// function (bus, slot, BAR0 as the one access range) and calls the
// miniport's find-adapter, connects message-signalled interrupts, calls
// initialise and then the passive initialisation routine. Requests reach the
// miniport as extended SRBs (build-I/O, then start-I/O at DISPATCH_LEVEL) from
// IOCTL_SCSI_MINIPORT and from PnP; DPCs, timers and work items run on the
// port's own threads.

#ifndef TOLVA_SIM_WDK_STORPORT_SIM_H_
#define TOLVA_SIM_WDK_STORPORT_SIM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class NvmeSsd;
}

namespace sim::storport {

// The hardware behind one adapter: a register window and its interrupts.
class AdapterDevice {
 public:
  virtual ~AdapterDevice() = default;
  virtual uint64_t bar_address() const = 0;
  virtual uint32_t bar_bytes() const = 0;
  virtual uint8_t* bar() = 0;
  virtual uint32_t Read32(uint32_t offset) = 0;
  virtual void Write32(uint32_t offset, uint32_t value) = 0;
  virtual uint64_t Read64(uint32_t offset) = 0;
  virtual void Write64(uint32_t offset, uint64_t value) = 0;
  // `routine` gets each message number; Disconnect returns once no call runs.
  virtual void Connect(std::function<void(uint32_t message)> routine) = 0;
  virtual void Disconnect() = 0;
  // The device is gone (surprise removal).
  virtual void Remove() = 0;
};

using DeviceOpener = std::function<std::unique_ptr<AdapterDevice>(const std::string& instance_id)>;
// How adapters open their hardware (the NVMe SSD model registers itself).
void SetDeviceOpener(DeviceOpener opener);

// Storport's clock (timers, performance counter, tick count) runs ahead of
// real time by what tests add here.
void AdvanceClock(std::chrono::microseconds by);
// Waits until no DPC, work item or held request of the port is pending.
void Drain();
// Work items initialised and not yet freed, over all adapters.
int64_t LiveWorkItems();

// The miniport's device extension of the started adapter for `instance_id`
// (tests), or null.
void* AdapterExtension(std::string_view instance_id);
AdapterDevice* AdapterHardware(std::string_view instance_id);
// The simulated SSD behind a started adapter of an NVMe controller, or null.
NvmeSsd* AdapterSsd(std::string_view instance_id);
// PnP for an adapter: surprise removal (the hardware goes away first), and a
// stop followed by a new start. False when no such adapter is started.
bool SurpriseRemove(std::string_view instance_id);
bool StopAndStart(std::string_view instance_id);
// The stop and the start separately: a stopped adapter keeps its device
// object, whose requests Storport refuses until the start.
bool Stop(std::string_view instance_id);
bool Start(std::string_view instance_id);
// Sends IOCTL_SCSI_MINIPORT to the adapter's device object from kernel mode
// (as the product's virtual NVMe controller driver does) or user mode, in the
// calling thread; `buffer` holds SRB_IO_CONTROL and payload in, the answer
// out. The completion status, or STATUS_NO_SUCH_DEVICE without the adapter.
long MiniportControl(std::string_view instance_id, std::vector<uint8_t>& buffer, bool kernel_mode);
// The same with only the first `input_size` bytes of `buffer` as the input;
// the whole buffer is the output (a request whose answer is longer).
long MiniportControl(std::string_view instance_id, std::vector<uint8_t>& buffer, size_t input_size,
                     bool kernel_mode);
// Asks the miniport to restart the adapter (adapter control).
bool RestartAdapter(std::string_view instance_id);
// A bus reset of path `path_id`, as Storport asks for one; the miniport's
// answer.
bool ResetBus(std::string_view instance_id, uint32_t path_id);

// One SCSI command to the started adapter's logical unit 0:0:0, as the disk
// class driver sends it: an extended SRB whose CDB holds `cdb` (at most 16
// bytes; its length is the CDB length), with `data` as the transfer buffer,
// in and out.
struct ScsiResult {
  uint8_t srb_status;
  uint32_t transferred;        // the data transfer length the miniport left
  std::vector<uint8_t> sense;  // when the miniport gave sense data
  uint8_t scsi_status;
};
ScsiResult ScsiCommand(std::string_view instance_id, const std::vector<uint8_t>& cdb,
                       std::vector<uint8_t>& data);

}  // namespace sim::storport

#endif  // TOLVA_SIM_WDK_STORPORT_SIM_H_
