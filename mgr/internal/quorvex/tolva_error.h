// The engine client's own refusals: a status the callers compare with the numbers below and
// the text that explains it.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ERROR_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ERROR_H_

#include <cstdint>
#include <string>
#include <utility>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::quorvex {

using TolvaErrorStatus = int64_t;

// A virtual drive in use refused its delete.
inline constexpr TolvaErrorStatus kTolvaErrVdInUse = 10;
// A drive-group edit that needs a kernel option the host lacks.
inline constexpr TolvaErrorStatus kTolvaErrNeedSpdkBdev = 17;
// Any other refusal of a drive-group edit or a virtual-drive delete.
inline constexpr TolvaErrorStatus kTolvaErrUnrecognized = 18;

class TolvaError : public common::ServerError {
 public:
  TolvaError(TolvaErrorStatus status, std::string message)
      : ErrStatus(status), ErrMessage(std::move(message)) {}
  std::string Error() const override { return ErrMessage; }
  std::any Status() const override { return ErrStatus; }

  TolvaErrorStatus ErrStatus = 0;
  std::string ErrMessage;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ERROR_H_
