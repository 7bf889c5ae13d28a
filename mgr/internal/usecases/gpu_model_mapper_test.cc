/*
 * Runs raw numeric GPU codes through TableGpuModelMapper and checks both halves of each answer:
 * the model name and the error text.
 */
#include "mgr/internal/usecases/gpu_model_mapper.h"

#include <gtest/gtest.h>

namespace tolvamgr::usecases {
namespace {

TEST(GpuModelMapperTest, TableNamesAndUnknownCodes) {
  TableGpuModelMapper mapper;
  struct Case {
    uint32_t code;
    std::string model, error;
  } cases[] = {
      {0, "QX-2400", ""},
      {13, "QX-BASE-VQ(QX-2410-VQ)", ""},
      {50, "QX_TOP-VT", ""},
      {47, "QX-VT", ""},
      {57, "QX-VT", ""},
      {7, "", "unknown GPU arch TURING"},  // a type with a name but no card
      {99, "", "unknown GPU arch GPUType(99)"},
      {99999, "", "unknown GPU arch UNKNOWN"},
  };
  for (const Case& c : cases) {
    // The cast lets the table hold numbers as they arrive, including 99 and 99999, for which the
    // mapper has no model.
    auto [model, err] = mapper.ModelName(static_cast<common::GPUType>(c.code));
    EXPECT_EQ(model, c.model) << c.code;
    EXPECT_EQ(err.Message(), c.error) << c.code;
  }
}

}  // namespace
}  // namespace tolvamgr::usecases
