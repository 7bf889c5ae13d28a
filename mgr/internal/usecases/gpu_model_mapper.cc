/*
 * Answers each model name query straight from the mapping table and keeps no state.
 */
#include "mgr/internal/usecases/gpu_model_mapper.h"

#include "mgr/internal/config/mapping/gpu_model.h"

namespace tolvamgr::usecases {

common::Result<std::string> TableGpuModelMapper::ModelName(common::GPUType gpuType) const {
  return mapping::GPUType2ModelName(gpuType);
}

}  // namespace tolvamgr::usecases
