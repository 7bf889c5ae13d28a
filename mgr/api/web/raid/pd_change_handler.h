// Taking block devices over as physical drives, replacing one, and the changes of existing
// drives: delete, locate, marker and the global and dedicated hot-spare settings. A batch
// checks every item before it queues any task.
#ifndef TOLVA_MGR_API_WEB_RAID_PD_CHANGE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_PD_CHANGE_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/block_device_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"

namespace tolvamgr::api::web::raid {

struct PhysicalDriveCreateRequest {
  std::vector<std::string> Devices;  // required: present, not null
  static const respond::RecordInfo& Describe();
};
struct PhysicalDriveReplaceRequest {
  std::string NewDevice;  // required
  static const respond::RecordInfo& Describe();
};
struct PhysicalDriveDeleteBatchRequest {
  std::vector<std::string> PdUuids;  // required: present, not null
  static const respond::RecordInfo& Describe();
};
struct PhysicalDriveLocateRequest {
  std::vector<std::string> PdUuids;  // the batch only; absent is empty
  bool Locate = false;
  static const respond::RecordInfo& Describe();
};
struct PhysicalDriveMarkerRequest {
  std::vector<std::string> PdUuids;  // the batch only; absent is empty
  std::string Marker;                // required
  static const respond::RecordInfo& Describe();
};
struct PhysicalDriveHotSpareRequest {
  std::vector<std::string> DgUuids;  // required: present, not null
  static const respond::RecordInfo& Describe();
};

class PhysicalDriveChangeHandler {
 public:
  explicit PhysicalDriveChangeHandler(const ChangeDeps& deps);

  void CreatePD(httpserver::HttpContext& ctx);
  void ReplacePD(httpserver::HttpContext& ctx);
  void DeletePDBatch(httpserver::HttpContext& ctx);
  void DeletePDSingle(httpserver::HttpContext& ctx);
  void LocatePDBatch(httpserver::HttpContext& ctx);
  void LocatePDSingle(httpserver::HttpContext& ctx);
  void MarkerPDBatch(httpserver::HttpContext& ctx);
  void MarkerPDSingle(httpserver::HttpContext& ctx);
  void SetPDAsGlobalHotspare(httpserver::HttpContext& ctx);
  void UnsetPDGlobalHotspare(httpserver::HttpContext& ctx);
  void SetPDAsHotspare(httpserver::HttpContext& ctx);

 private:
  // Every item parsed, then every drive looked up; false once the first refusal is answered.
  bool lookUpBatch(httpserver::HttpContext& ctx, const std::vector<std::string>& items,
                   std::vector<entity::PhysicalDriveRef>& out);
  std::shared_ptr<task::taskAction> locateAction(uint64_t uuid, bool on);

  std::shared_ptr<task::TaskAdder> tasks_;
  usecases::BlockDeviceUsecase bdUsecase_;
  std::shared_ptr<usecases::PhysicalDriveUsecase> pdUsecase_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  usecases::PhysicalDrivePrecheck precheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_PD_CHANGE_HANDLER_H_
