// The code of the controller's GPU model as the engine reports it, and its display text.
#ifndef TOLVA_MGR_INTERNAL_COMMON_GPU_TYPE_H_
#define TOLVA_MGR_INTERNAL_COMMON_GPU_TYPE_H_

#include <cstdint>
#include <string>

namespace tolvamgr::common {

enum GPUType : uint32_t {
  GPU_T1000 = 0,
  GPU_T400 = 1,
  GPU_TURING = 7,
  GPU_A2000 = 10,
  GPU_A2 = 11,
  GPU_A1000 = 12,
  GPU_A400 = 13,
  GPU_AMPERE = 17,
  GPU_A100 = 19,
  GPU_2000_ADA = 20,
  GPU_ADA = 27,
  GPU_HOPPER = 37,
  GPU_BW100 = 47,
  GPU_PRO_2000 = 50,
  GPU_BW120 = 57,
  GPU_AMPERE_SM_80 = 100,
  GPU_AMPERE_SM_86 = 101,
  GPU_ADA_SM_89 = 110,
  GPU_HOPPER_SM_90 = 120,
  GPU_BW_SM_100 = 130,
  GPU_UNKNOWN = 99999,  // no known model, also what a failed question answers
};

// The model's name; "GPUType(<code>)" for a code without one.
inline std::string String(GPUType type) {
  switch (type) {
    case GPU_T1000:
      return "T1000";
    case GPU_T400:
      return "T400";
    case GPU_TURING:
      return "TURING";
    case GPU_A2000:
      return "A2000";
    case GPU_A2:
      return "A2";
    case GPU_A1000:
      return "A1000";
    case GPU_A400:
      return "A400";
    case GPU_AMPERE:
      return "AMPERE";
    case GPU_A100:
      return "A100";
    case GPU_2000_ADA:
      return "2000 ADA";
    case GPU_ADA:
      return "ADA";
    case GPU_HOPPER:
      return "HOPPER";
    case GPU_BW100:
      return "BW100";
    case GPU_PRO_2000:
      return "PRO 2000";
    case GPU_BW120:
      return "BW120";
    case GPU_AMPERE_SM_80:
      return "AMPERE_SM_80";
    case GPU_AMPERE_SM_86:
      return "AMPERE_SM_86";
    case GPU_ADA_SM_89:
      return "ADA_SM_89";
    case GPU_HOPPER_SM_90:
      return "HOPPER_SM_90";
    case GPU_BW_SM_100:
      return "BW_SM_100";
    case GPU_UNKNOWN:
      return "UNKNOWN";
  }
  return "GPUType(" + std::to_string(static_cast<uint32_t>(type)) + ")";
}

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_GPU_TYPE_H_
