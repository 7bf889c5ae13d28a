// Creating drive groups from free physical drives and deleting them, one or several at once.
// Each request is checked in a fixed order and queues nothing unless every check passed.
#ifndef TOLVA_MGR_API_WEB_RAID_DG_LIFECYCLE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_DG_LIFECYCLE_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

struct DriveGroupCreateRequest {
  std::vector<std::string> PdUuids;  // required: present, not null
  std::string Mode;                  // required
  std::string InitType;              // required
  int64_t StripSize = 0;             // KiB; 0 when absent
  std::string PreferControllerUuid;  // accepted, not used
  bool Journal = false;
  static const respond::RecordInfo& Describe();
};

struct DriveGroupDeleteRequest {
  std::vector<std::string> DgUuids;  // required: present, not null
  static const respond::RecordInfo& Describe();
};

class DriveGroupLifecycleHandler {
 public:
  explicit DriveGroupLifecycleHandler(const ChangeDeps& deps);

  void CreateDG(httpserver::HttpContext& ctx);
  void DeleteDGBatch(httpserver::HttpContext& ctx);
  void DeleteDGSingle(httpserver::HttpContext& ctx);

 private:
  std::shared_ptr<task::TaskAdder> tasks_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  std::shared_ptr<usecases::PhysicalDriveUsecase> pdUsecase_;
  std::shared_ptr<usecases::VirtualDriveUsecase> vdUsecase_;
  usecases::DriveGroupPrecheck precheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_DG_LIFECYCLE_HANDLER_H_
