/*
 * Recognises the stores' not-found answer by testing an error against the resource model's
 * ErrTargetNotFound.
 */
#include "mgr/internal/usecases/resource_orchestrator.h"

#include "mgr/internal/raid/resource/errors.h"

namespace tolvamgr::usecases {

bool isTargetNotFound(const common::Error& err) {
  return raid::resource::IsError(err, raid::resource::ErrTargetNotFound);
}

}  // namespace tolvamgr::usecases
