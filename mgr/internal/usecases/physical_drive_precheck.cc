/*
 * Decides whether a physical drive request may go ahead, using the drive and group use cases over
 * the shared orchestrator plus block devices supplied by the caller. CheckSource looks a drive up
 * by uuid, and the other checks take a drive entity or a device name and stop at the first rule
 * that fails. The order of the rules is therefore visible to clients, because it selects which
 * status code they get. CheckReplace builds on CheckCanReplace and is the only check here that
 * consults the host.
 */
#include "mgr/internal/usecases/physical_drive_precheck.h"

#include <utility>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/usecases/device_name.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::usecases {

using common::BlockDevice;
using common::Error;
using common::NewStatusError;
using common::NewStatusErrorWithMsg;
using entity::PhysicalDriveEntity;

namespace {

// True when `marker` is refused for a drive in `state`: the drive already is it, or `state`
// cannot turn into it.
bool markerRefused(common::PhysicalDriveMarker marker, common::PhysicalDriveState state) {
  using namespace common;
  switch (marker) {
    case PDM_OFFLINE:
      return state == PDS_OFFLINE;
    // Among the states not listed, offline is accepted, so an offline drive can be marked online
    // while a failed one cannot.
    case PDM_ONLINE:
      return state == PDS_ONLINE || state == PDS_FAILED || state == PDS_REBUILD ||
             state == PDS_UNCONFIGURED_GOOD || state == PDS_UNCONFIGURED_BAD;
    case PDM_BAD:
      return state == PDS_FAILED || state == PDS_OFFLINE || state == PDS_UNCONFIGURED_BAD;
    case PDM_GOOD:
      return state == PDS_ONLINE || state == PDS_OFFLINE || state == PDS_REBUILD ||
             state == PDS_UNCONFIGURED_GOOD;
    // A marker without a case, such as PDM_UNKNOWN, is refused in no state.
    default:
      return false;
  }
}

}  // namespace

// The pointer refers into bdList, so it is valid only while the caller keeps that vector alive and
// unchanged.
const BlockDevice* findBlockDevice(const std::vector<BlockDevice>& bdList,
                                   const std::string& device) {
  for (const BlockDevice& bd : bdList) {
    if (bd.DevPath == device || bd.Uuid == device) return &bd;
  }
  return nullptr;
}

// Each use case gets its own reference to the same orchestrator, so all of them see the same
// stores. Inside the parentheses, host means the parameter, not the member.
PhysicalDrivePrecheck::PhysicalDrivePrecheck(std::shared_ptr<ResourceOrchestrator> orch,
                                             std::shared_ptr<const HostInfo> host)
    : bdUsecase(orch), pdUsecase(orch), dgUsecase(orch), host(std::move(host)) {}

common::Result<entity::PhysicalDriveRef> PhysicalDrivePrecheck::CheckSource(uint64_t uuid,
                                                                            bool readOnly) const {
  auto [pd, err] = pdUsecase.GetDetail(uuid);
  if (err) {
    // Only a missing drive gets its own code; other lookup failures keep their message under
    // kGeneralError.
    if (isTargetNotFound(err)) return {nullptr, NewStatusError(kPdNotFound)};
    return {nullptr, NewStatusErrorWithMsg(kGeneralError, err.Message())};
  }
  if (!readOnly && pd->IsBusy()) {
    return {nullptr, NewStatusErrorWithMsg(
                         kBusy, log::Sprintf("PD(%d) is busy, please try again later", pd->Uuid))};
  }
  return {pd, {}};
}

Error PhysicalDrivePrecheck::CheckCreate(const std::string& device, uint64_t size,
                                         const std::vector<BlockDevice>& bdList) const {
  if (Error err = checkDeviceName(device)) {
    log::Errorf("[API] pd create: device invalid: %v", err);
    return NewStatusError(kDeviceNameInvalid);
  }
  // The name may be a path or a uuid, and the later checks work on the device found, not on the
  // name.
  const BlockDevice* bd = findBlockDevice(bdList, device);
  if (bd == nullptr) return NewStatusError(kDeviceNotFound);
  if (!isDeviceAvailable(*bd)) return NewStatusError(kDeviceUnavailable);
  if (Error err = checkMaxPdNum(*bd)) return NewStatusErrorWithMsg(kPdMaxNum, err.Message());
  // Zero means no restriction and passes. Otherwise the minimum itself is accepted and one byte
  // less is refused.
  if (size != 0 && size < common::MinPdReservedSize) {
    return NewStatusError(kPdRestrictedSizeTooSmall);
  }
  return {};
}

Error PhysicalDrivePrecheck::CheckDelete(const PhysicalDriveEntity& pd) const {
  if (pd.IsMdDrive()) return NewStatusError(kPdIsMd);
  // The entity is the caller's copy, so the drive is looked up again in case it has gone since.
  if (pdUsecase.GetDetail(pd.Uuid).err) return NewStatusError(kPdNotFound);
  // Here a successful lookup is the refusal. A drive whose DgUuid names a group that no longer
  // exists can still be deleted.
  if (dgUsecase.GetDetail(pd.DgUuid).ok()) return NewStatusError(kPdInUse);
  return {};
}

Error PhysicalDrivePrecheck::CheckReplace(const PhysicalDriveEntity& pd,
                                          const std::string& newDevice,
                                          const std::vector<BlockDevice>& bdList) const {
  if (Error err = CheckCanReplace(pd)) return err;
  if (Error err = checkDeviceName(newDevice)) {
    log::Errorf("[API] pd replace: device invalid: %v", err);
    return NewStatusError(kDeviceNameInvalid);
  }
  const BlockDevice* bd = findBlockDevice(bdList, newDevice);
  if (bd == nullptr) return NewStatusError(kDeviceNotFound);
  // The drive being replaced counts too, so its own device is refused as a replacement.
  if (!isDeviceAvailable(*bd)) return NewStatusError(kDeviceUnavailable);
  // The new device must be of the same kind as the old drive. A drive that is neither NVMe nor
  // SCSI cannot be replaced, whatever the device.
  if (pd.IsNVMeDrive()) {
    if (!bd->IsNVMeDrive()) return NewStatusError(kPdReplaceTypeMismatch);
  } else if (pd.IsSCSIDrice()) {
    if (!bd->IsSCSIDrive()) return NewStatusError(kPdReplaceTypeMismatch);
  } else {
    return NewStatusError(kPdCannotReplace);
  }
  if (pd.IsMdDrive()) {
    const BlockDevice* own = nullptr;
    // The drive's current device is matched by identifier alone, since the arrays to look for are
    // on that device and not on the new one.
    for (const BlockDevice& candidate : bdList) {
      if (candidate.Uuid == pd.Guid) {
        own = &candidate;
        break;
      }
    }
    if (own == nullptr) return NewStatusError(kDeviceNotFound);
    auto [arrays, err] = host->GetMdDrives(*own);
    // A host that cannot read the arrays and a device that has none get the same answer.
    if (err || arrays.empty()) return NewStatusError(kDeviceNoMd);
    for (const auto& other : pdUsecase.GetList()) {
      if (other->IsMdDrive() && other->Uuid != pd.Uuid && other->Guid == bd->Uuid) {
        return NewStatusError(kPdInUse);
      }
    }
  }
  // Equal capacity is enough: for a drive of 1073741824 bytes, a device of 1073741823 is refused.
  if (bd->Capacity < pd.Size()) return NewStatusError(kPdCannotReplace);
  return {};
}

// The group is found through the drive's uuid, so a drive outside any group fails at the first
// step. The group must then be active and the drive itself unhealthy.
Error PhysicalDrivePrecheck::CheckCanReplace(const PhysicalDriveEntity& pd) const {
  auto [dg, err] = dgUsecase.GetByPdUuid(pd.Uuid);
  if (err) return NewStatusError(kPdCannotReplace);
  if (!dg->IsActive()) return NewStatusError(kPdCannotReplace);
  if (pd.IsHealthy()) return NewStatusError(kPdCannotReplace);
  return {};
}

Error PhysicalDrivePrecheck::CheckLocate(const PhysicalDriveEntity& pd) const {
  if (pd.IsMdDrive()) return NewStatusError(kPdIsMd);
  return {};
}

// Only an unconfigured good drive qualifies. An online one is reported as in use, and the
// remaining states share kPdHotspareState.
Error PhysicalDrivePrecheck::CheckSetHotspare(const PhysicalDriveEntity& pd) const {
  if (pd.IsMdDrive()) return NewStatusError(kPdIsMd);
  if (pd.State == common::PDS_UNCONFIGURED_GOOD) return {};
  if (pd.State == common::PDS_ONLINE) return NewStatusError(kPdInUse);
  return NewStatusError(kPdHotspareState);
}

Error PhysicalDrivePrecheck::CheckUnsetGlobalHotspare(const PhysicalDriveEntity& pd) const {
  if (pd.IsMdDrive()) return NewStatusError(kPdIsMd);
  // Looks at the global flag only; a drive that is a hotspare just for certain groups is refused.
  if (!pd.GlobalHotspare) return NewStatusError(kPdHotspareState);
  return {};
}

Error PhysicalDrivePrecheck::CheckMarker(const PhysicalDriveEntity& pd,
                                         common::PhysicalDriveMarker marker) const {
  if (pd.IsMdDrive()) return NewStatusError(kPdIsMd);
  if (markerRefused(marker, pd.State)) return NewStatusError(kPdMarkerState);
  return {};
}

// One match on either path or identifier is enough, so a known drive that shows up under a new
// path is still recognized.
bool PhysicalDrivePrecheck::isDeviceAvailable(const BlockDevice& bd) const {
  for (const auto& [uuid, pd] : pdUsecase.GetMap()) {
    if (pd->DevPath == bd.DevPath || pd->Guid == bd.Uuid) return false;
  }
  return true;
}

Error PhysicalDrivePrecheck::checkMaxPdNum(const BlockDevice&) const {
  // Counts the drives before the new one is added: with a limit of 32, 31 existing drives pass and
  // 32 are refused.
  if (pdUsecase.GetList().size() >= static_cast<size_t>(common::MaxPdNum)) {
    return common::Errorf("already reach allowed max total PD number: %d", common::MaxPdNum);
  }
  return {};
}

}  // namespace tolvamgr::usecases
