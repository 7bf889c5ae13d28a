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
#include <string>

#include "sim/wdk/storport_sim.h"
#include "wdk/storport.h"

namespace sim::storport {

struct SrbRecord;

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

}  // namespace sim::storport

#endif  // TOLVA_SIM_WDK_STORPORT_PORT_H_
