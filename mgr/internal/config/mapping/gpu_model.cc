/*
 * Turns GPU type codes into texts through two fixed tables: one holds a display text for every
 * declared code, the other a card model for only some of them. The model lookup puts the display
 * text in its error, so a code can be printable and still have no model.
 */
#include "mgr/internal/config/mapping/gpu_model.h"

#include <map>

namespace tolvamgr::mapping {

std::string String(GPUType type) {
  static const std::map<uint32_t, const char*> kNames = {
      {GT_T1000, "T1000"},
      {GT_T400, "T400"},
      {GT_TURING, "TURING"},
      {GT_A2000, "A2000"},
      {GT_A2, "A2"},
      {GT_A1000, "A1000"},
      {GT_A400, "A400"},
      {GT_AMPERE, "AMPERE"},
      {GT_A100, "A100"},
      {GT_2000_ADA, "2000 ADA"},
      {GT_ADA, "ADA"},
      {GT_HOPPER, "HOPPER"},
      {GT_BW100, "BW100"},
      {GT_PRO_2000, "PRO 2000"},
      {GT_BW120, "BW120"},
      {GT_AMPERE_SM_80, "AMPERE_SM_80"},
      {GT_AMPERE_SM_86, "AMPERE_SM_86"},
      {GT_ADA_SM_89, "ADA_SM_89"},
      {GT_HOPPER_SM_90, "HOPPER_SM_90"},
      {GT_BW_SM_100, "BW_SM_100"},
      {GT_UNKNOWN, "UNKNOWN"},
  };
  auto it = kNames.find(type);
  if (it != kNames.end()) return it->second;
  // A code such as 99 has no entry and prints as "GPUType(99)".
  return "GPUType(" + std::to_string(static_cast<uint32_t>(type)) + ")";
}

common::Result<std::string> GPUType2ModelName(GPUType type) {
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
    // Code 7 has a display text but no model, so it fails with "unknown GPU arch TURING" and the
    // value stays empty.
    out.err = common::Errorf("unknown GPU arch %s", String(type));
  } else {
    out.value = it->second;
  }
  return out;
}

}  // namespace tolvamgr::mapping
