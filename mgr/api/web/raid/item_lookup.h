// The object a ":uuid" route names, looked up by the handler itself: the route's item check
// may have run, but the object can vanish between the two lookups.
#ifndef TOLVA_MGR_API_WEB_RAID_ITEM_LOOKUP_H_
#define TOLVA_MGR_API_WEB_RAID_ITEM_LOOKUP_H_

#include <string>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/entity/drive_group.h"
#include "mgr/internal/entity/physical_drive.h"
#include "mgr/internal/entity/virtual_drive.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

// Each answers the refusal itself and gives null then: a malformed uuid 201 with the empty
// text; an unknown group 1400, an unknown drive 1300, both with the lookup's text; a virtual
// drive that does not parse or is unknown 201 with the empty text.
entity::DriveGroupRef getDgFromCtx(httpserver::HttpContext& ctx,
                                   const usecases::DriveGroupUsecase& dgs,
                                   const std::string& param = "uuid");
entity::PhysicalDriveRef getPdFromCtx(httpserver::HttpContext& ctx,
                                      const usecases::PhysicalDriveUsecase& pds,
                                      const std::string& param = "uuid");
entity::VirtualDriveRef getVdFromCtx(httpserver::HttpContext& ctx,
                                     const usecases::VirtualDriveUsecase& vds);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_ITEM_LOOKUP_H_
