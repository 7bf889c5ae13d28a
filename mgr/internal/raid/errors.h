// The orchestrator's failures. Callers recognise the two waiter outcomes by identity.
#ifndef TOLVA_MGR_INTERNAL_RAID_ERRORS_H_
#define TOLVA_MGR_INTERNAL_RAID_ERRORS_H_

#include "mgr/internal/common/errors.h"

namespace tolvamgr::raid {

// A default waiter's fourth counted failure, or a timeout waiter's deadline.
inline const common::Error ErrExceedRetryLimit =
    common::NewError("retry count exceeded the maximum limit.");
// The orchestrator stopped before the waiter's types were pulled.
inline const common::Error ErrCancellationNotice = common::NewError("cancellation notice received");
// NotifyRefresh while the orchestrator is not running.
inline const common::Error errServiceNotRunning = common::NewError("service not running");

}  // namespace tolvamgr::raid

#endif  // TOLVA_MGR_INTERNAL_RAID_ERRORS_H_
