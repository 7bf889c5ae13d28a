// The registration of a linked device image with the runtime, as the CUDA
// toolchain generates it for separately compiled device code: each module of
// the image announces itself at process start; once all have, the image is
// registered, every module registers its kernels and variables by name,
// registration is closed, and the image is unregistered at process exit.
//
// On this platform device code is C++ run on CPU threads: a kernel is
// registered with the entry the simulated GPU calls once per block and the
// sizes of its parameters, which a launch copies.

#ifndef TOLVA_SIM_INCLUDE_CUDA_CUDA_REGISTRATION_H_
#define TOLVA_SIM_INCLUDE_CUDA_CUDA_REGISTRATION_H_

#include <cstddef>

extern "C" {

// One block of a kernel: `args` holds one pointer per parameter.
typedef void (*cudaSimKernelEntry)(void** args);

void** __cudaRegisterFatBinary(const char* image_name);
void __cudaRegisterFatBinaryEnd(void** handle);
void __cudaUnregisterFatBinary(void** handle);
// `host_fun` is the host-side handle launches name the kernel by.
void __cudaRegisterFunction(void** handle, const void* host_fun, const char* device_name,
                            cudaSimKernelEntry entry, int param_count, const size_t* param_sizes,
                            size_t static_shared_bytes);
// `host_var` is the host-side handle; the variable itself lives in device
// memory, `size` bytes, zero-filled, committed only when touched.
void __cudaRegisterVar(void** handle, const void* host_var, const char* device_name, size_t size,
                       int constant);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_CUDA_CUDA_REGISTRATION_H_
