// GPU type codes to display texts and card model names.

#include "mgr/internal/config/mapping/gpu_model.h"

#include <gtest/gtest.h>

namespace tolvamgr::mapping {
namespace {

// Covers every entry of the model table. Codes 47 and 57 share one name, so a model name does not
// lead back to a single code.
TEST(GPUModelTest, TypeCodesToModelNames) {
  const std::pair<uint32_t, const char*> cases[] = {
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
  for (auto [code, model] : cases) {
    auto [name, err] = GPUType2ModelName(static_cast<GPUType>(code));
    EXPECT_FALSE(err) << code;
    EXPECT_EQ(name, model) << code;
  }
}

TEST(GPUModelTest, CodesOutsideTheTableFailWithTheirDisplayText) {
  // Code 99 is in neither table and shows its decimal form, while 7, 27, 110 and 99999 have a
  // display text but no model.
  const std::pair<uint32_t, const char*> cases[] = {
      {99, "unknown GPU arch GPUType(99)"}, {7, "unknown GPU arch TURING"},
      {27, "unknown GPU arch ADA"},         {99999, "unknown GPU arch UNKNOWN"},
      {110, "unknown GPU arch ADA_SM_89"},
  };
  for (auto [code, text] : cases) {
    auto [name, err] = GPUType2ModelName(static_cast<GPUType>(code));
    EXPECT_EQ(err.Message(), text);
    // A failed lookup leaves the name empty, so the error is what tells failure apart.
    EXPECT_EQ(name, "");
  }
  EXPECT_EQ(String(GT_2000_ADA), "2000 ADA");
  EXPECT_EQ(String(GT_PRO_2000), "PRO 2000");
}

}  // namespace
}  // namespace tolvamgr::mapping
