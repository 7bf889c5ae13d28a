// The engine's GPU type codes, their display texts and the card model names they stand for.
#ifndef TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_
#define TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_

#include <cstdint>
#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::mapping {

// The code of the controller's GPU model as the engine reports it.
enum GPUType : uint32_t {
  GT_T1000 = 0,
  GT_T400 = 1,
  GT_TURING = 7,
  GT_A2000 = 10,
  GT_A2 = 11,
  GT_A1000 = 12,
  GT_A400 = 13,
  GT_AMPERE = 17,
  GT_A100 = 19,
  GT_2000_ADA = 20,
  GT_ADA = 27,
  GT_HOPPER = 37,
  GT_BW100 = 47,
  GT_PRO_2000 = 50,
  GT_BW120 = 57,
  GT_AMPERE_SM_80 = 100,
  GT_AMPERE_SM_86 = 101,
  GT_ADA_SM_89 = 110,
  GT_HOPPER_SM_90 = 120,
  GT_BW_SM_100 = 130,
  GT_UNKNOWN = 99999,
};

// "T1000", "2000 ADA", ...; any other code "GPUType(<decimal>)".
std::string String(GPUType type);

// The card model name of a GPU type; a code outside the table fails with
// "unknown GPU arch <display text>".
common::Result<std::string> GPUType2ModelName(GPUType type);

}  // namespace tolvamgr::mapping

#endif  // TOLVA_MGR_INTERNAL_CONFIG_MAPPING_GPU_MODEL_H_
