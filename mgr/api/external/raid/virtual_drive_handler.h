// The virtual-drive routes outside callers read: the list and one virtual drive. Creation
// and deletion wait for the task manager and are not served here yet.
#ifndef TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_
#define TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_

#include <memory>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::external::raid {

class VirtualDriveHandler {
 public:
  explicit VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch);

  // GET /api/v1/virtual_drives, by drive-group id and then virtual-drive id.
  void GetVdList(httpserver::HttpContext& ctx);
  // GET /api/v1/virtual_drives/:uuid
  void GetVd(httpserver::HttpContext& ctx);

 private:
  usecases::VirtualDriveUsecase vdUsecase_;
  usecases::VirtualDrivePrecheck vdPrecheck_;
};

}  // namespace tolvamgr::api::external::raid

#endif  // TOLVA_MGR_API_EXTERNAL_RAID_VIRTUAL_DRIVE_HANDLER_H_
