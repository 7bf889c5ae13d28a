// The answer code a precheck's error carries, for the prechecks' tests.
#ifndef TOLVA_MGR_INTERNAL_USECASES_TESTING_CODE_OF_H_
#define TOLVA_MGR_INTERNAL_USECASES_TESTING_CODE_OF_H_

#include "mgr/internal/common/errors.h"

namespace tolvamgr::usecases::testing {

// 0 for no error, -1 for an error that carries no answer code.
inline common::StatusCode CodeOf(const common::Error& err) {
  if (!err) return 0;
  const auto* status = err.As<common::StatusError>();
  return status ? status->Code() : -1;
}

}  // namespace tolvamgr::usecases::testing

#endif  // TOLVA_MGR_INTERNAL_USECASES_TESTING_CODE_OF_H_
