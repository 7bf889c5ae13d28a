// The snapshot message into the plain records the stores take, and the change-stream message
// into the list of kinds the manager mirrors.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_SNAPSHOT_CONVERSION_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_SNAPSHOT_CONVERSION_H_

#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/quorvex/tolva_async_api_client.h"
#include "tolvaapi_async.pb.h"

namespace tolvamgr::quorvex {

ManagedResources ConvertManagedResources(const tvapi::ManagedResourcesInfo& info);

// The kinds of `info` the manager mirrors (pd, dg, vd, cx, et, cc, service status), in
// received order with repeats; the others dropped.
ResourceTypeList KeptResourceTypes(const tvapi::ResourceChangeInfo& info);

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_SNAPSHOT_CONVERSION_H_
