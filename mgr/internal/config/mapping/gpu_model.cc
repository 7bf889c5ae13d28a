#include "mgr/internal/config/mapping/gpu_model.h"

#include <map>

namespace tolvamgr::mapping {

common::Result<std::string> GPUType2ModelName(common::GPUType type) {
  static const std::map<uint32_t, const char*> kModels = {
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
  common::Result<std::string> out;
  auto it = kModels.find(type);
  if (it == kModels.end()) {
    out.err = common::Errorf("unknown GPU arch %s", common::String(type));
  } else {
    out.value = it->second;
  }
  return out;
}

}  // namespace tolvamgr::mapping
