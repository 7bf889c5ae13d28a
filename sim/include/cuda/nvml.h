// The NVML calls that the GPU host makes: device handle by UUID, compute
// mode, driver model, locked clocks and the current clock.

#ifndef TOLVA_SIM_INCLUDE_CUDA_NVML_H_
#define TOLVA_SIM_INCLUDE_CUDA_NVML_H_

extern "C" {

// Declares the NVML calls, which find a device by its UUID text and then read or change its state
// through an opaque handle. Device calls belong between nvmlInit and nvmlShutdown, and inits are
// counted. The result codes are a family of their own: 3 means not supported here but not
// initialized in CUresult.
enum nvmlReturn_t {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_UNKNOWN = 999,
};

typedef struct nvmlDevice_st* nvmlDevice_t;

enum nvmlComputeMode_t {
  NVML_COMPUTEMODE_DEFAULT = 0,
  NVML_COMPUTEMODE_EXCLUSIVE_THREAD = 1,
  NVML_COMPUTEMODE_PROHIBITED = 2,
  NVML_COMPUTEMODE_EXCLUSIVE_PROCESS = 3,
};

enum nvmlDriverModel_t {
  NVML_DRIVER_WDDM = 0,
  NVML_DRIVER_WDM = 1,  // TCC
  NVML_DRIVER_MCDM = 2,
};

enum nvmlClockType_t {
  NVML_CLOCK_GRAPHICS = 0,
  NVML_CLOCK_SM = 1,
  NVML_CLOCK_MEM = 2,
};

constexpr unsigned int NVML_INIT_FLAG_NO_GPUS = 1;
// nvmlDeviceSetDriverModel: switch even while a display is attached.
constexpr unsigned int NVML_DRIVER_MODEL_FORCE = 1;

nvmlReturn_t nvmlInit();
nvmlReturn_t nvmlShutdown();
const char* nvmlErrorString(nvmlReturn_t result);
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode);
// The bounds form a range in MHz; equal values pin the clock to one speed.
nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int min_mhz,
                                          unsigned int max_mhz);
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* mhz);
// Gives two models because on real hardware a switch can stay pending until a reboot, and until
// then current keeps the old one.
nvmlReturn_t nvmlDeviceGetDriverModel_v2(nvmlDevice_t device, nvmlDriverModel_t* current,
                                         nvmlDriverModel_t* pending);
nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                      unsigned int flags);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_CUDA_NVML_H_
