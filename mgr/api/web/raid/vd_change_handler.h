// Creating and deleting virtual drives, and adding and removing a virtual drive's cache.
// The ":uuid" routes have no item check: each handler resolves its virtual drive itself.
#ifndef TOLVA_MGR_API_WEB_RAID_VD_CHANGE_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_VD_CHANGE_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

struct VirtualDriveCreateRequest {
  std::string DgUuid;  // required
  uint64_t Size = 0;   // bytes; required, not 0
  std::string Serial;  // empty, or decimal digits
  static const respond::RecordInfo& Describe();
};
struct VirtualDriveDeleteRequest {
  std::vector<std::string> VdUuids;  // required: present, not null
  static const respond::RecordInfo& Describe();
};
struct VirtualDriveAddCacheRequest {
  uint32_t IndirectionUnitSize = 0;
  std::string CacheVdUuid;  // required
  static const respond::RecordInfo& Describe();
};

class VirtualDriveChangeHandler {
 public:
  explicit VirtualDriveChangeHandler(const ChangeDeps& deps);

  void CreateVD(httpserver::HttpContext& ctx);
  void DeleteVDBatch(httpserver::HttpContext& ctx);
  void DeleteVDSingle(httpserver::HttpContext& ctx) { deleteVd(ctx, false); }
  void ForceDeleteVD(httpserver::HttpContext& ctx) { deleteVd(ctx, true); }
  void AddVDCache(httpserver::HttpContext& ctx);
  void RemoveVDCache(httpserver::HttpContext& ctx);

 private:
  void deleteVd(httpserver::HttpContext& ctx, bool force);

  std::shared_ptr<task::TaskAdder> tasks_;
  std::shared_ptr<usecases::VirtualDriveUsecase> vdUsecase_;
  std::shared_ptr<usecases::DriveGroupUsecase> dgUsecase_;
  usecases::VirtualDrivePrecheck precheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_VD_CHANGE_HANDLER_H_
