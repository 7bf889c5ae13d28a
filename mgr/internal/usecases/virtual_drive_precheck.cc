/*
 * Turns the state of a drive, its group or a controller into an empty Error or the first status
 * code that applies, so the order of the tests decides the answer when several refusals fit. The
 * CheckSource methods look the entity up and refuse a missing or busy one. The other checks take
 * entities already read and don't test for busy, so CheckSource belongs before them. The cache
 * checks share hasPartners and canServeAsCache, and the latter needs a known drive group.
 */
#include "mgr/internal/usecases/virtual_drive_precheck.h"

#include <algorithm>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::usecases {

using common::Error;
using common::NewStatusError;
using common::NewStatusErrorWithMsg;
using entity::VirtualDriveEntity;

namespace {

constexpr uint64_t kMinCacheBytes = uint64_t{1} << 30;

// A zero uuid means no link. ExportTargets counts by its size, so even a null entry makes the
// drive taken, while exportedOn skips null entries.
bool hasPartners(const VirtualDriveEntity& vd) {
  return vd.BackendUuid != 0 || vd.CacheUuid != 0 || !vd.ExportTargets.empty();
}

bool exportedOn(const VirtualDriveEntity& vd, uint64_t etUuid) {
  return std::any_of(vd.ExportTargets.begin(), vd.ExportTargets.end(),
                     [&](const entity::ExportTargetRef& et) { return et && et->Uuid == etUuid; });
}

// The cache rules need the drive's group; a drive whose group was not in the store when it
// was read cannot be judged, and the request is refused rather than guessed at.
Error noDriveGroup(const VirtualDriveEntity& vd) {
  return NewStatusErrorWithMsg(
      kGeneralError,
      log::Sprintf("the drive group of VD(%d) is not known, please try again later", vd.Uuid));
}

// Whether the drive could serve as another drive's cache; MD drives are judged by the caller.
bool canServeAsCache(const VirtualDriveEntity& vd) {
  // Dereferenced without a test: callers must first return noDriveGroup for a drive with a null
  // DriveGroup.
  const entity::DriveGroupEntity& dg = *vd.DriveGroup;
  // The size limit is inclusive: 262144 blocks at stripe shift 0 are 262144 << 12 = 1 GiB and
  // pass, one block fewer does not. A size of 0 from an oversized shift is refused here too.
  return !hasPartners(vd) && dg.IsActive() && dg.AllSsd &&
         virtualDriveBytes(vd.BlockNum, dg.StripShift) >= kMinCacheBytes;
}

}  // namespace

uint64_t virtualDriveBytes(uint64_t blockNum, uint32_t stripShift) {
  // Widened before the addition, as a 32-bit sum could wrap to a small shift. The 12 makes a block
  // 4096 bytes at stripe shift 0; 3 blocks at stripe shift 2 give 3 << 14 = 49152.
  uint64_t shift = uint64_t{stripShift} + 12;
  // Shifting a 64-bit value by 64 or more is undefined in C++.
  if (shift >= 64) return 0;
  return blockNum << shift;
}

VirtualDrivePrecheck::VirtualDrivePrecheck(std::shared_ptr<ResourceOrchestrator> orch)
    : vdUsecase(orch), etUsecase(orch) {}

common::Result<entity::VirtualDriveRef> VirtualDrivePrecheck::CheckSource(uint64_t uuid,
                                                                          bool readOnly) const {
  auto [vd, err] = vdUsecase.GetDetail(uuid);
  if (err) {
    // Only a missing drive gets its own code; other lookup failures keep their message under
    // kGeneralError.
    if (isTargetNotFound(err)) return {nullptr, NewStatusError(kVdNotFound)};
    return {nullptr, NewStatusErrorWithMsg(kGeneralError, err.Message())};
  }
  if (!readOnly && vd->IsBusy()) {
    return {nullptr, NewStatusErrorWithMsg(
                         kBusy, log::Sprintf("VD(%d) is busy, please try again later", vd->Uuid))};
  }
  return {vd, {}};
}

Error VirtualDrivePrecheck::CheckCreate(const entity::DriveGroupEntity& dg, uint64_t size,
                                        const std::string&) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  // A drive may take all the free space: with 4096 free, 4096 passes and 4097 is refused.
  if (dg.Free < size) return NewStatusError(kVdNoSpace);
  // More than the engine's eight: the engine refuses the ninth with its own text.
  if (vdUsecase.GetListByDG(dg.Uuid).size() > static_cast<size_t>(common::MaxVdNumPerDg)) {
    return NewStatusError(kVdMaxNum);
  }
  return {};
}

Error VirtualDrivePrecheck::CheckDelete(const VirtualDriveEntity& vd) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  if (hasPartners(vd)) return NewStatusError(kVdInUse);
  return {};
}

Error VirtualDrivePrecheck::CheckExport(const VirtualDriveEntity& vd,
                                        const std::vector<uint64_t>& ets) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  for (uint64_t et : ets) {
    // One target already exported refuses the whole list, and an empty list passes.
    if (exportedOn(vd, et)) return NewStatusError(kVdAlreadyExported);
  }
  return {};
}

Error VirtualDrivePrecheck::CheckUnexport(const VirtualDriveEntity& vd,
                                          const std::vector<uint64_t>& etUUIDs) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  // Stops at the first failing target, so the order of the list can change the code.
  for (uint64_t et : etUUIDs) {
    if (etUsecase.GetDetail(et).err) return NewStatusError(kEtNotFound);
    if (!exportedOn(vd, et)) return NewStatusError(kVdNotExported);
  }
  return {};
}

Error VirtualDrivePrecheck::CheckAddCache(const VirtualDriveEntity& srcVD,
                                          const VirtualDriveEntity& cacheVD, uint64_t iu) const {
  // Runs first because it also proves that srcVD has a drive group, which CheckSetIU needs when iu
  // is 0.
  if (Error err = CheckCanAddCache(srcVD)) return err;
  if (Error err = CheckSetIU(srcVD, iu)) return err;
  return CheckBeTargetCache(srcVD, cacheVD);
}

Error VirtualDrivePrecheck::CheckCanAddCache(const VirtualDriveEntity& vd) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  if (!vd.DriveGroup) return noDriveGroup(vd);
  if (hasPartners(vd) || vd.DriveGroup->SpdkBdev || !vd.DriveGroup->IsActive()) {
    return NewStatusError(kVdCannotAddCache);
  }
  return {};
}

Error VirtualDrivePrecheck::CheckSetIU(const VirtualDriveEntity& vd, uint64_t iu) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  // A nonzero unit is accepted before the group is looked at, so it passes even when the group is
  // unknown.
  if (iu != 0) return {};
  if (!vd.DriveGroup) return noDriveGroup(vd);
  const entity::DriveGroupEntity& dg = *vd.DriveGroup;
  if (!dg.AllSsd && (dg.Mode == common::DGM_RAID5 || dg.Mode == common::DGM_RAID6)) return {};
  return NewStatusError(kVdIuNotAllowed);
}

Error VirtualDrivePrecheck::CheckBeTargetCache(const VirtualDriveEntity& srcVD,
                                               const VirtualDriveEntity& cacheVD) const {
  if (srcVD.IsMdDrive() || cacheVD.IsMdDrive()) return NewStatusError(kVdIsMd);
  // Compares uuids only, so it can answer before cacheVD's group has to be known.
  if (srcVD.DgUuid == cacheVD.DgUuid) return NewStatusError(kVdCannotBeCache);
  if (!cacheVD.DriveGroup) return noDriveGroup(cacheVD);
  if (!canServeAsCache(cacheVD)) return NewStatusError(kVdCannotBeCache);
  return {};
}

Error VirtualDrivePrecheck::CheckCanBeCache(const VirtualDriveEntity& vd) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdCannotBeCache);
  // canServeAsCache tests this again, but here it comes before the group test, so a taken drive
  // gets the definite refusal even when its group is unknown.
  if (hasPartners(vd)) return NewStatusError(kVdCannotBeCache);
  if (!vd.DriveGroup) return noDriveGroup(vd);
  if (!canServeAsCache(vd)) return NewStatusError(kVdCannotBeCache);
  return {};
}

Error VirtualDrivePrecheck::CheckRemoveCache(const VirtualDriveEntity& vd) const {
  if (vd.IsMdDrive()) return NewStatusError(kVdIsMd);
  return {};
}

ControllerPrecheck::ControllerPrecheck(std::shared_ptr<ResourceOrchestrator> orch)
    : cxUsecase(orch) {}

common::Result<entity::ControllerRef> ControllerPrecheck::CheckSource(uint64_t uuid,
                                                                      bool readOnly) const {
  auto [cx, err] = cxUsecase.GetDetail(uuid);
  if (err) {
    if (isTargetNotFound(err)) return {nullptr, NewStatusError(kCxNotFound)};
    return {nullptr, NewStatusErrorWithMsg(kGeneralError, err.Message())};
  }
  if (!readOnly && cx->IsBusy()) {
    return {nullptr, NewStatusErrorWithMsg(
                         kBusy, log::Sprintf("CX(%d) is busy, please try again later", cx->Uuid))};
  }
  return {cx, {}};
}

Error ControllerPrecheck::CheckEnable(const entity::ControllerEntity& cx) const {
  if (cx.State != common::CTS_OFFLINE) return NewStatusError(kCxCannotEnable);
  return {};
}

Error ControllerPrecheck::CheckDisable(const entity::ControllerEntity& cx) const {
  // Initialising and online controllers can be disabled; CheckEnable accepts only offline ones, so
  // no state passes both.
  if (cx.State != common::CTS_INIT && cx.State != common::CTS_ONLINE) {
    return NewStatusError(kCxCannotDisable);
  }
  return {};
}

}  // namespace tolvamgr::usecases
