// Error values and the typed status comparison.

#include "mgr/internal/common/errors.h"

#include <gtest/gtest.h>

#include "mgr/internal/log/panic.h"

namespace tolvamgr::common {
namespace {

// The status must match in type as well as number: ErrNotFound is 1, yet neither a plain int 1 nor
// an int64_t 1 equals it, although int64_t is its underlying type.
TEST(ErrorsTest, CompareIsTyped) {
  Error err = MgrError(ErrNotFound, "pd 3 not found");
  EXPECT_EQ(err.Message(), "pd 3 not found");
  EXPECT_TRUE(Compare(err, ErrNotFound));
  EXPECT_FALSE(Compare(err, 1));
  EXPECT_FALSE(Compare(err, int64_t{1}));
  EXPECT_FALSE(Compare(err, ErrAlreadyExists));
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_FALSE(IsReserved(err));
  // No failure compares false even with ErrUnknown, whose value is 0.
  EXPECT_FALSE(Compare(Error(), ErrUnknown));
  EXPECT_TRUE(IsAlreadyExists(MgrError(ErrAlreadyExists, "")));
  ASSERT_NE(err.As<MgrError>(), nullptr);
  EXPECT_EQ(err.As<MgrError>()->ErrStatus, ErrNotFound);
}

// A code is not a status: the cast to ServerError gives null, so the status helpers answer false.
TEST(ErrorsTest, StatusErrorsCarryACodeAndNoStatus) {
  Error busy = NewStatusError(203);
  ASSERT_NE(busy.As<StatusError>(), nullptr);
  EXPECT_EQ(busy.As<StatusError>()->Code(), 203);
  EXPECT_EQ(busy.Message(), "");
  EXPECT_EQ(busy.As<ServerError>(), nullptr);
  EXPECT_FALSE(IsNotFound(busy));  // logs "FIXME: not recognized error"
  Error general = NewStatusErrorWithMsg(kGeneralErrorCode, "engine down");
  EXPECT_EQ(general.Message(), "engine down");
  EXPECT_THROW(NewStatusError(kGeneralErrorCode), log::Panic);
  // Only the text of the wrapped error survives formatting; its ErrInternal status is not carried
  // over.
  EXPECT_EQ(Errorf("dg %d: %w", 2, MgrError(ErrInternal, "busy")).Message(), "dg 2: busy");
}

}  // namespace
}  // namespace tolvamgr::common
