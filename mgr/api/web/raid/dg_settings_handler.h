// The changes of one existing drive group: its background speeds, preferred controller,
// auto-failover, block-device switch, journal mode, rescue mode, locate LED and dedicated
// hot spares. Each is judged by the drive-group precheck and runs as one task.
#ifndef TOLVA_MGR_API_WEB_RAID_DG_SETTINGS_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_DG_SETTINGS_HANDLER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/task/drive_group_actions.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_precheck.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"

namespace tolvamgr::api::web::raid {

struct DriveGroupSetSpeedRequest {
  std::string Speed;  // required
  static const respond::RecordInfo& Describe();
};
struct DriveGroupSetCxRequest {
  std::string CxUuid;  // required
  static const respond::RecordInfo& Describe();
};
struct DriveGroupSwitchRequest {  // auto_failover and spdk_bdev
  bool Enable = false;
  static const respond::RecordInfo& Describe();
};
struct DriveGroupSetJournalModeRequest {
  std::string Mode;
  static const respond::RecordInfo& Describe();
};
struct DriveGroupLocateRequest {
  bool Locate = false;
  static const respond::RecordInfo& Describe();
};
struct DriveGroupHotsparePdsRequest {
  std::vector<std::string> PdUuids;  // required: present, not null
  static const respond::RecordInfo& Describe();
};

class DriveGroupSettingsHandler {
 public:
  explicit DriveGroupSettingsHandler(const ChangeDeps& deps);

  void SetDgRebuildSpeed(httpserver::HttpContext& ctx) {
    setSpeed(ctx, task::SetDriveGroupRebuildSpeed);
  }
  void SetDgInitSpeed(httpserver::HttpContext& ctx) { setSpeed(ctx, task::SetDriveGroupInitSpeed); }
  void SetDgResyncSpeed(httpserver::HttpContext& ctx) {
    setSpeed(ctx, task::SetDriveGroupResyncSpeed);
  }
  void SetDgCcSpeed(httpserver::HttpContext& ctx) { setSpeed(ctx, task::SetDriveGroupCcSpeed); }
  void SetDgController(httpserver::HttpContext& ctx);
  void SetDgAutoFailover(httpserver::HttpContext& ctx);
  void SetDgSpdkBdev(httpserver::HttpContext& ctx);
  void SetDgJournalMode(httpserver::HttpContext& ctx);
  void SetDGRescueMode(httpserver::HttpContext& ctx);
  void LocateDG(httpserver::HttpContext& ctx);
  void GetDGHotspares(httpserver::HttpContext& ctx);
  void GetDGHotspareCandidates(httpserver::HttpContext& ctx);
  void AddDGHotsparePDs(httpserver::HttpContext& ctx);
  void RemoveDGHotsparePDBatch(httpserver::HttpContext& ctx);
  void RemoveDGHotsparePD(httpserver::HttpContext& ctx);

 private:
  using SpeedAction = std::shared_ptr<task::taskAction> (*)(uint64_t, core::DriveGroupSpeedMode,
                                                            task::DgUsecaseRef);
  void setSpeed(httpserver::HttpContext& ctx, SpeedAction action);
  // The drive an item names, or null once its refusal is answered.
  entity::PhysicalDriveRef lookUpPd(httpserver::HttpContext& ctx, const std::string& item);
  // The uuids of the body's "pd_uuids", each drive looked up and then given to `accept`, in
  // order; `accept` answers its own refusal and gives false. False once anything is answered.
  bool bindHotspareBatch(httpserver::HttpContext& ctx,
                         const std::function<bool(const entity::PhysicalDriveEntity&)>& accept,
                         std::vector<uint64_t>& uuids);

  std::shared_ptr<task::TaskAdder> tasks_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  std::shared_ptr<usecases::PhysicalDriveUsecase> pdUsecase_;
  std::shared_ptr<usecases::ControllerUsecase> cxUsecase_;
  usecases::DriveGroupPrecheck precheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_DG_SETTINGS_HANDLER_H_
