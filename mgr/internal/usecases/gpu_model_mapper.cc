#include "mgr/internal/usecases/gpu_model_mapper.h"

#include <map>

namespace tolvamgr::usecases {

std::string GPUTypeText(uint32_t gpu_type) {
  static const std::map<uint32_t, std::string> kNames = {
      {0, "T1000"},
      {1, "T400"},
      {7, "TURING"},
      {10, "A2000"},
      {11, "A2"},
      {12, "A1000"},
      {13, "A400"},
      {17, "AMPERE"},
      {19, "A100"},
      {20, "2000 ADA"},
      {27, "ADA"},
      {37, "HOPPER"},
      {47, "BW100"},
      {50, "PRO 2000"},
      {57, "BW120"},
      {100, "AMPERE_SM_80"},
      {101, "AMPERE_SM_86"},
      {110, "ADA_SM_89"},
      {120, "HOPPER_SM_90"},
      {130, "BW_SM_100"},
      {UnknownGPUType, "UNKNOWN"},
  };
  auto it = kNames.find(gpu_type);
  if (it != kNames.end()) return it->second;
  return "GPUType(" + std::to_string(gpu_type) + ")";
}

common::Result<std::string> TableGpuModelMapper::ModelName(uint32_t gpu_type) const {
  static const std::map<uint32_t, std::string> kModels = {
      {0, "QX-2400"},
      {1, "QX-2410"},
      {10, "QX-2420"},
      {11, "QX-2430"},
      {12, "QX-MAX-VQ(QX-2400-VQ)"},
      {13, "QX-BASE-VQ(QX-2410-VQ)"},
      {19, "QX-2440"},
      {20, "QX-TOP-VR(QX-2420-VR)"},
      {37, "QX-VS"},
      {47, "QX-VT"},
      {50, "QX_TOP-VT"},
      {57, "QX-VT"},
  };
  auto it = kModels.find(gpu_type);
  if (it != kModels.end()) return {it->second, {}};
  return {{}, common::Errorf("unknown GPU arch %s", GPUTypeText(gpu_type))};
}

}  // namespace tolvamgr::usecases
