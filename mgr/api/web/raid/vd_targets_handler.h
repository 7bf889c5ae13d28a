// What a virtual drive's cache and exports can be chosen from: the virtual drives that could
// cache it, the export targets it uses, and every export target marked with whether it does.
#ifndef TOLVA_MGR_API_WEB_RAID_VD_TARGETS_HANDLER_H_
#define TOLVA_MGR_API_WEB_RAID_VD_TARGETS_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/api/web/raid/change_deps.h"
#include "mgr/internal/usecases/export_target_usecase.h"
#include "mgr/internal/usecases/virtual_drive_precheck.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::raid {

struct ExportTargetSubsystem {
  std::string Name;
  std::string VdUuid;
  std::string DevPath;
  static const respond::RecordInfo& Describe();
};

struct ExportTargetInfo {
  std::string Uuid;
  std::string Id;  // "ET-%d"
  int64_t IdInt = 0;
  std::string Iface;    // left out when empty
  std::string IfaceIp;  // left out when empty
  std::string TransType;
  std::string AddrFam;
  std::string ServiceId;
  int64_t ServiceIdInt = 0;  // the service id as a number, 0 when it is none
  std::vector<ExportTargetSubsystem> Subsystems;
  bool IsProgressing = false;
  uint64_t CreatedAt = 0;
  uint64_t UpdatedAt = 0;
  static const respond::RecordInfo& Describe();
};

struct ExportTargetVdCandidate : ExportTargetInfo {
  bool IsChecked = false;  // the virtual drive is exported through it
  int64_t SortId = 0;
  static const respond::RecordInfo& Describe();
};

ExportTargetInfo parseExportTarget(const entity::ExportTargetEntity& et,
                                   const usecases::VirtualDriveUsecase& vds);

class VirtualDriveTargetsHandler {
 public:
  explicit VirtualDriveTargetsHandler(const ChangeDeps& deps);

  void GetVDCacheCandidates(httpserver::HttpContext& ctx);
  void GetVDExportTargets(httpserver::HttpContext& ctx);
  void GetVDExportTargetCandidates(httpserver::HttpContext& ctx);

 private:
  std::shared_ptr<usecases::VirtualDriveUsecase> vdUsecase_;
  usecases::ExportTargetUsecase etUsecase_;
  usecases::VirtualDrivePrecheck precheck_;
};

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_VD_TARGETS_HANDLER_H_
