// Registration of the linked device image: kernels and variables by name.

#include "cuda/cuda_registration.h"
#include "sim/cuda/sim_gpu.h"

namespace {

// The one image of this process; its handle only names it.
void* g_image = nullptr;

}  // namespace

extern "C" {

void** __cudaRegisterFatBinary(const char*) {
  return &g_image;
}

void __cudaRegisterFatBinaryEnd(void**) {}

void __cudaUnregisterFatBinary(void**) {}

void __cudaRegisterFunction(void**, const void* host_fun, const char* device_name,
                            cudaSimKernelEntry entry, int param_count, const size_t* param_sizes,
                            size_t static_shared_bytes) {
  sim::cuda::Kernel k;
  k.name = device_name;
  k.entry = entry;
  k.param_sizes.assign(param_sizes, param_sizes + param_count);
  k.static_shared = static_shared_bytes;
  sim::cuda::SimGpu::Instance().RegisterKernel(host_fun, std::move(k));
}

void __cudaRegisterVar(void**, const void* host_var, const char* device_name, size_t size, int) {
  sim::cuda::SimGpu::Instance().RegisterVariable(host_var, device_name, size);
}

}  // extern "C"
