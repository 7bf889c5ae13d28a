// Internals shared by the simulated Storport's files: the adapter record and
// the port's threads for DPCs, timers and work items.

#ifndef TOLVA_SIM_WDK_STORPORT_PORT_H_
#define TOLVA_SIM_WDK_STORPORT_PORT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sim/wdk/storport_sim.h"
#include "wdk/storport.h"

namespace sim::storport {

// One extended SRB with its address, extended data and data buffer.
struct SrbRecord {
  static constexpr uint32_t kAddressOffset = 128;
  static constexpr uint32_t kExDataOffset = 144;
  alignas(16) uint8_t block[512] = {};
  void* srb_extension = nullptr;
  void* data = nullptr;  // DMA-able copy of the request's data
  uint32_t data_bytes = 0;
  PMDL mdl = nullptr;
  std::function<void(SrbRecord*, uint8_t status)> done;

  PSTORAGE_REQUEST_BLOCK srb() { return reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block); }
};

struct Adapter {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  std::string instance_id;
  std::string service;
  int numa_node = 0;
  HW_INITIALIZATION_DATA init{};
  void* extension = nullptr;  // the miniport's, DMA-able
  std::unique_ptr<AdapterDevice> device;
  PORT_CONFIGURATION_INFORMATION config{};
  ACCESS_RANGE ranges[1]{};
  ULONG bus = 0, device_number = 0, function = 0;
  PHW_PASSIVE_INITIALIZE_ROUTINE passive = nullptr;
  std::atomic<PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE> msi{nullptr};
  std::atomic<bool> started{false};

  std::mutex mu;
  int paused = 0;
  std::deque<SrbRecord*> held;
};

// The adapter whose miniport extension is `extension`, or null.
Adapter* AdapterOf(PVOID extension);

// Port threads.
void QueueDpc(PSTOR_DPC dpc, PVOID arg1, PVOID arg2);
void QueueWork(std::function<void()> work);
int64_t NowNs();  // Storport's clock
void SubmitSrb(Adapter* a, SrbRecord* record);

// Request blocks for the port's own requests to its miniport (address
// 0:0:0, `data_bytes` of DMA-able data when non-zero).
SrbRecord* NewRecord(Adapter* a, ULONG function, uint32_t data_bytes);
void FreeRecord(SrbRecord* record);
// Sends the request, waits for its SRB status and frees the record.
uint8_t SendAndWait(Adapter* a, SrbRecord* record);

// The logical unit that a miniport serves at 0:0:0 appears as the disk below
// its controller once the adapter has started (and goes at its stop or
// removal): the disk's reads and writes become SCSI requests to the miniport.
void PresentLogicalUnit(Adapter* a);
void WithdrawLogicalUnit(Adapter* a);

// Sends `request` (SRB_IO_CONTROL and its payload) to the miniport as an
// SRB_FUNCTION_IO_CONTROL request; `done` gets the SRB status and the data
// buffer that the miniport answered in place. False when no buffer was had.
using IoControlDone = std::function<void(uint8_t status, std::span<const uint8_t> answer)>;
bool SubmitIoControl(Adapter* a, std::span<const uint8_t> request, IoControlDone done);

// The storage requests on an adapter's device object that Storport serves
// itself or through the miniport (property queries and sets); it completes
// the IRP. IsStorageRequest tells whether `code` is one of them.
bool IsStorageRequest(uint32_t code);
NTSTATUS DispatchStorageRequest(Adapter* a, PIRP irp);

}  // namespace sim::storport

#endif  // TOLVA_SIM_WDK_STORPORT_PORT_H_
