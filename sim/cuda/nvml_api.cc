// NVML over the simulated GPUs: handles by UUID, compute mode, driver model
// (current and pending, so a switch needs a reboot) and clocks, with the
// results tests configure.

#include <cstring>

#include "cuda/nvml.h"
#include "sim/cuda/sim_gpu.h"

using sim::cuda::DeviceInfo;
using sim::cuda::SimGpu;

namespace {

using sim::cuda::Gpu;

// Used ahead of the nvml_ready test in each call that has one, so a fault can be injected whether
// or not NVML is initialized. The code from TakeFault is returned as it is.
#define TAKE_FAULT(api) \
  if (int fault_ = Gpu().TakeFault(api)) return static_cast<nvmlReturn_t>(fault_);

// A handle is the address of a DeviceInfo, as nvmlDeviceGetHandleByUUID hands it out. Nothing is
// looked up or checked here, so callers must pass a handle obtained from that call.
DeviceInfo* Of(nvmlDevice_t device) {
  return reinterpret_cast<DeviceInfo*>(device);
}

}  // namespace

extern "C" {

nvmlReturn_t nvmlInit() {
  TAKE_FAULT("nvmlInit");
  Gpu().NvmlInit();
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown() {
  TAKE_FAULT("nvmlShutdown");
  return Gpu().NvmlShutdown() ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS:
      return "Success";
    case NVML_ERROR_UNINITIALIZED:
      return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT:
      return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case NVML_ERROR_NO_PERMISSION:
      return "Insufficient Permissions";
    case NVML_ERROR_NOT_FOUND:
      return "Not Found";
    default:
      return "Unknown Error";
  }
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  TAKE_FAULT("nvmlDeviceGetHandleByUUID");
  // Tested before the arguments: a null `uuid` without initialization reports the missing
  // initialization.
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < Gpu().DeviceCount(); ++i) {
    DeviceInfo* d = Gpu().Device(i);
    // Letter case does not matter, but the whole string must match, so a shortened UUID is not
    // found. The first match in ordinal order wins.
    if (strcasecmp(d->uuid.c_str(), uuid) == 0) {
      *device = reinterpret_cast<nvmlDevice_t>(d);
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_NOT_FOUND;
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  TAKE_FAULT("nvmlDeviceSetComputeMode");
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  auto lock = Gpu().Lock();
  DeviceInfo* d = Of(device);
  // A result configured by a test takes the place of the change: the stored mode stays as it was.
  if (d->nvml.set_compute_mode_result != 0)
    return static_cast<nvmlReturn_t>(d->nvml.set_compute_mode_result);
  d->nvml.compute_mode = mode;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int min_mhz,
                                          unsigned int max_mhz) {
  TAKE_FAULT("nvmlDeviceSetGpuLockedClocks");
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  // Equal bounds are accepted and pin one clock, as with 1500 and 1500; 1600 and 1500 are refused
  // with nothing stored.
  if (min_mhz > max_mhz) return NVML_ERROR_INVALID_ARGUMENT;
  auto lock = Gpu().Lock();
  // Both bounds change under one lock, so another holder of it never sees a new minimum beside an
  // old maximum.
  Of(device)->nvml.locked_min_mhz = min_mhz;
  Of(device)->nvml.locked_max_mhz = max_mhz;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* mhz) {
  TAKE_FAULT("nvmlDeviceGetClockInfo");
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  // A null `mhz` is reported with the same code as a clock type other than SM.
  if (type != NVML_CLOCK_SM || !mhz) return NVML_ERROR_NOT_SUPPORTED;
  // The reading is a field of its own; the locked bounds are not applied to it here.
  auto lock = Gpu().Lock();
  *mhz = Of(device)->nvml.sm_clock_mhz;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetDriverModel_v2(nvmlDevice_t device, nvmlDriverModel_t* current,
                                         nvmlDriverModel_t* pending) {
  TAKE_FAULT("nvmlDeviceGetDriverModel_v2");
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  // Reads the two models as one pair, so a concurrent nvmlDeviceSetDriverModel cannot fall between
  // them.
  auto lock = Gpu().Lock();
  *current = static_cast<nvmlDriverModel_t>(Of(device)->nvml.driver_model_current);
  *pending = static_cast<nvmlDriverModel_t>(Of(device)->nvml.driver_model_pending);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                      unsigned int flags) {
  TAKE_FAULT("nvmlDeviceSetDriverModel");
  if (!Gpu().nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  auto lock = Gpu().Lock();
  DeviceInfo* d = Of(device);
  // As with the compute mode, a configured result leaves the pending model untouched.
  if (d->nvml.set_driver_model_result != 0)
    return static_cast<nvmlReturn_t>(d->nvml.set_driver_model_result);
  // Only the pending model is written. The getter then reports two different models, which is how
  // a caller learns that the switch is still waiting. `flags` has no effect.
  d->nvml.driver_model_pending = model;  // takes effect at the next boot
  return NVML_SUCCESS;
}

}  // extern "C"

// The library's sources are compiled together: the macro is this file's own.
#undef TAKE_FAULT
