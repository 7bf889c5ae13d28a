#include "mgr/internal/usecases/gpu_model_mapper.h"

#include <map>

namespace tolvamgr::usecases {

common::Result<std::string> TableGpuModelMapper::ModelName(common::GPUType gpuType) const {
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
  auto it = kModels.find(gpuType);
  if (it != kModels.end()) return {it->second, {}};
  return {{}, common::Errorf("unknown GPU arch %s", common::String(gpuType))};
}

}  // namespace tolvamgr::usecases
