// The three failures of every store and repository of the resource model. Each is one value
// for the whole process: callers recognise them by identity (IsError), never by their text.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_ERRORS_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_ERRORS_H_

#include "mgr/internal/common/errors.h"

namespace tolvamgr::raid::resource {

inline const common::Error ErrTargetNotFound = common::NewError("target resource not found");
inline const common::Error ErrTargetBusy =
    common::NewError("the target resource is currently in use by other operations");
inline const common::Error ErrTargetNotBusy =
    common::NewError("the target resource is not marked as busy");

// Whether `err` is the very failure `target` (an equal text made elsewhere is not).
inline bool IsError(const common::Error& err, const common::Error& target) {
  return target && err.get() == target.get();
}

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_ERRORS_H_
