// The card model names the engine's GPU type codes stand for.
#ifndef TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_
#define TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_

#include <cstdint>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/gpu_type.h"

namespace tolvamgr::mapping {

// The card model name of a GPU type; a code outside the table fails with
// "unknown GPU arch <display text>".
common::Result<std::string> GPUType2ModelName(common::GPUType type);

}  // namespace tolvamgr::mapping

#endif  // TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_
