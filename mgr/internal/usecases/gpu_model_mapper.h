// The card model name shown for the GPU type code the engine reports.
#ifndef TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_
#define TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_

#include <cstdint>
#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::usecases {

// The code the engine answers when it cannot tell the GPU.
inline constexpr uint32_t UnknownGPUType = 99999;

// The display text of a GPU type code ("A2000", "UNKNOWN"; "GPUType(<n>)" for others).
std::string GPUTypeText(uint32_t gpu_type);

class GpuModelMapper {
 public:
  virtual ~GpuModelMapper() = default;
  // The model name, or the error "unknown GPU arch <display text>".
  virtual common::Result<std::string> ModelName(uint32_t gpu_type) const = 0;
};

// The product's fixed table of card names.
class TableGpuModelMapper : public GpuModelMapper {
 public:
  common::Result<std::string> ModelName(uint32_t gpu_type) const override;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_GPU_MODEL_MAPPER_H_
