// The CUDA runtime as host code includes it.

#ifndef TOLVA_SIM_INCLUDE_CUDA_CUDA_RUNTIME_H_
#define TOLVA_SIM_INCLUDE_CUDA_CUDA_RUNTIME_H_

#include "cuda/cuda_runtime_api.h"

#endif  // TOLVA_SIM_INCLUDE_CUDA_CUDA_RUNTIME_H_
