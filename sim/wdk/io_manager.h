// The I/O manager of the simulated kernel: physical device objects for the
// devices of the machine, and the object through which a device's requests
// (sim::DeviceRequest from the user-mode side) reach the top of its driver
// stack as IRPs.

#ifndef TOLVA_SIM_WDK_IO_MANAGER_H_
#define TOLVA_SIM_WDK_IO_MANAGER_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/device_object.h"
#include "sim/wdk/kernel.h"
#include "wdk/wdm.h"

namespace sim {

// Physical device objects stand for devices of the machine's tree.
PDEVICE_OBJECT CreatePdo(const std::string& instance_id);
void DeletePdo(PDEVICE_OBJECT pdo);
std::string InstanceIdOfPdo(PDEVICE_OBJECT pdo);  // empty for any other object
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

// Sends a PnP IRP with `minor` to the top of the stack above `pdo` and waits
// for it; STATUS_SUCCESS when no driver handles PnP.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor);

// Sends a buffered device control (IRP_MJ_DEVICE_CONTROL) from `mode` to the
// top of the stack that holds `device` and waits for it; `buffer` carries the
// input in and the answer out (its size is the larger of the two).
NTSTATUS SendControl(PDEVICE_OBJECT device, uint32_t code, std::vector<uint8_t>& buffer,
                     size_t input_size, size_t output_size, KPROCESSOR_MODE mode,
                     ULONG_PTR* information);

// Windows error for a completion status.
uint32_t Win32ErrorOf(NTSTATUS status);

// Keeps a copy of the control while the record is kept (ClearControlRequests).
void RecordControl(const std::string& instance_id, uint32_t code, std::span<const uint8_t> input,
                   size_t output_size);
std::vector<ControlRecord> RecordedControls();
void ClearRecordedControls();

void DrainKernelWork();
void EndUserProcess();

// What a handle opened on a started device talks to.
class DriverDevice : public DeviceObject {
 public:
  DriverDevice(std::string instance_id, PDEVICE_OBJECT pdo)
      : instance_id_(std::move(instance_id)), pdo_(pdo) {}
  ~DriverDevice() override;

  uint32_t Open(uint32_t desired_access, uint32_t share_mode) override;
  void Close() override;
  void Dispatch(const DeviceRequestPtr& request) override;

  PDEVICE_OBJECT pdo() const { return pdo_; }
  // After removal every request fails with ERROR_DEVICE_REMOVED... until the
  // object is dropped.
  void Detach();

 private:
  NTSTATUS SendSimple(UCHAR major, PFILE_OBJECT file);

  const std::string instance_id_;
  std::mutex mu_;
  PDEVICE_OBJECT pdo_;
  std::vector<PFILE_OBJECT> files_;
};

}  // namespace sim

#endif  // TOLVA_SIM_WDK_IO_MANAGER_H_
