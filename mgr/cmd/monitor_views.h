// The system monitor's two views, over the status check and the virtual-drive use case.
#ifndef TOLVA_MGR_CMD_MONITOR_VIEWS_H_
#define TOLVA_MGR_CMD_MONITOR_VIEWS_H_

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "mgr/internal/mon/collaborators.h"

namespace tolvamgr::cmd {

// Whether the engine answers, as the status check last found.
template <typename Check>
class EngineActive : public mon::StatusCheckService {
 public:
  explicit EngineActive(std::shared_ptr<Check> check) : check_(std::move(check)) {}
  bool IsActive() override { return check_->IsActive(); }

 private:
  std::shared_ptr<Check> check_;
};

// The store names a drive's disk by its full device path (\\.\PhysicalDrive5); the
// monitor opens it under \\.\ itself and keys its statistics files by the rest.
inline std::string DiskName(const std::string& devPath) {
  static const std::string kDevicePrefix = "\\\\.\\";
  if (devPath.rfind(kDevicePrefix, 0) == 0) return devPath.substr(kDevicePrefix.size());
  return devPath;
}

// The virtual drives of the store with the disk each one is.
template <typename Usecase>
class MeasuredDrives : public mon::VirtualDriveUsecase {
 public:
  explicit MeasuredDrives(std::shared_ptr<Usecase> usecase) : usecase_(std::move(usecase)) {}
  std::map<uint64_t, mon::VirtualDriveDevice> GetMap() override {
    std::map<uint64_t, mon::VirtualDriveDevice> drives;
    for (const auto& [uuid, vd] : usecase_->GetMap()) {
      drives[uuid] = mon::VirtualDriveDevice{vd->Uuid, DiskName(vd->DevPath)};
    }
    return drives;
  }

 private:
  std::shared_ptr<Usecase> usecase_;
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_MONITOR_VIEWS_H_
