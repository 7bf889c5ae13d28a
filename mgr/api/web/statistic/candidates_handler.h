// The selectors of the statistics page: the drive groups, and the virtual or physical drives
// of one group. Uuids are shown as signed 64-bit decimals, as the page has always sent them
// back.
#ifndef TOLVA_MGR_API_WEB_STATISTIC_CANDIDATES_HANDLER_H_
#define TOLVA_MGR_API_WEB_STATISTIC_CANDIDATES_HANDLER_H_

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::statistic {

using httpserver::HttpContext;

class CandidatesHandler {
 public:
  // Every use case outlives the handler.
  CandidatesHandler(const usecases::DriveGroupUsecase& dgUsecase,
                    const usecases::VirtualDriveUsecase& vdUsecase,
                    const usecases::PhysicalDriveUsecase& pdUsecase)
      : dgUsecase_(dgUsecase), vdUsecase_(vdUsecase), pdUsecase_(pdUsecase) {}

  void QueryDgCandidates(HttpContext& c);
  // Body {"dg_uuid": text}.
  void QueryVdCandidates(HttpContext& c);
  void QueryPdCandidates(HttpContext& c);

 private:
  // The drive group the body names; false when the answer was written.
  bool group(HttpContext& c, std::string& text, entity::DriveGroupRef& dg);

  const usecases::DriveGroupUsecase& dgUsecase_;
  const usecases::VirtualDriveUsecase& vdUsecase_;
  const usecases::PhysicalDriveUsecase& pdUsecase_;
};

}  // namespace tolvamgr::api::web::statistic

#endif  // TOLVA_MGR_API_WEB_STATISTIC_CANDIDATES_HANDLER_H_
