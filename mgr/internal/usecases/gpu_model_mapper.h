// The card model name shown for the GPU type code the engine reports.
#ifndef TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_
#define TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_

#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/gpu_type.h"

namespace tolvamgr::usecases {

class GpuModelMapper {
 public:
  virtual ~GpuModelMapper() = default;
  // The model name, or the error "unknown GPU arch <the type's display text>".
  virtual common::Result<std::string> ModelName(common::GPUType gpuType) const = 0;
};

// The product's fixed table of card names.
class TableGpuModelMapper : public GpuModelMapper {
 public:
  common::Result<std::string> ModelName(common::GPUType gpuType) const override;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_
