/*
 * Judges requests by chains of early returns: the first condition that fails decides the answer,
 * so the order of the tests is part of what a caller sees. CheckSource fetches a group, and the
 * checks that take a group work on the entity they are given, while creation and MD import read
 * the model's lists themselves. MD import also asks the host about partition tables and arrays.
 * Both copyback checks rest on dstMatchesGroup, so a change there moves both. Nothing is
 * remembered between calls, so an answer holds only for the state that was read.
 */
#include "mgr/internal/usecases/drive_group_precheck.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/usecases/physical_drive_precheck.h"
#include "mgr/internal/usecases/status_codes.h"

namespace tolvamgr::usecases {

using common::BlockDevice;
using common::Error;
using common::NewStatusError;
using common::NewStatusErrorWithMsg;
using entity::DriveGroupEntity;
using entity::PhysicalDriveEntity;

namespace {

bool contains(const std::vector<uint64_t>& list, uint64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The fewest members a level needs; raid10 also needs them in pairs.
bool tooFewMembers(common::DriveGroupMode mode, size_t count) {
  // A mode without a case passes with any count, so a new level needs its own case here. For
  // RAID10, 1 fails the minimum and 3 the pairing, while 2 and 4 pass.
  switch (mode) {
    case common::DGM_RAID0:
      return count < 1;
    case common::DGM_RAID1:
      return count < 2;
    case common::DGM_RAID10:
      return count < 2 || count % 2 != 0;
    case common::DGM_RAID5:
      return count < 3;
    case common::DGM_RAID6:
      return count < 4;
    default:
      return false;
  }
}

// Every refusal of CheckMDImport goes through here and gets the same code, so only the message
// tells the steps apart.
Error mdImportRefusal(std::string message) {
  return NewStatusErrorWithMsg(kDgMdImport, std::move(message));
}

// The group's drive write cache is on now and stays on: a destination whose cache cannot be
// switched off fits then.
bool pdVwcOnBoth(const DriveGroupEntity& dg) {
  return dg.CurPdVwc && dg.SavedPdVwc;
}

// Conditions 4, 6, 7 and 8 of a copyback destination: large enough and able to do what the
// group's members do.
bool dstMatchesGroup(const DriveGroupEntity& dg, const PhysicalDriveEntity& dstPD) {
  // Equality is enough: for a smallest member of 1000 sectors, 1000 fits and 999 does not. The
  // discard and write-uncorrectable tests below count one way only: a drive that can do more than
  // the group asks still fits.
  if (dstPD.SectorNum < dg.GetMinSectNum()) return false;
  if (dstPD.VWCAlwaysOn && !pdVwcOnBoth(dg)) return false;
  if (dg.IsPDNeedDiscardZero && !dstPD.SupportDiscardZero) return false;
  if (dg.SupportWriteUncorrectable && !dstPD.SupportWriteUncorrectable) return false;
  return true;
}

}  // namespace

// `orch` is passed twice and not moved, since a move could leave the second use case with a null
// pointer. Both read the same model this way.
DriveGroupPrecheck::DriveGroupPrecheck(std::shared_ptr<ResourceOrchestrator> orch,
                                       std::shared_ptr<const HostInfo> host)
    : pdUsecase(orch), dgUsecase(orch), host(std::move(host)) {}

// An unknown uuid has its own code; another lookup failure becomes kGeneralError with its message
// kept, so the cause is not lost. The reference is null on every refusal.
common::Result<entity::DriveGroupRef> DriveGroupPrecheck::CheckSource(uint64_t uuid,
                                                                      bool readOnly) const {
  auto [dg, err] = dgUsecase.GetDetail(uuid);
  if (err) {
    if (isTargetNotFound(err)) return {nullptr, NewStatusError(kDgNotFound)};
    return {nullptr, NewStatusErrorWithMsg(kGeneralError, err.Message())};
  }
  // The busy mark is only read here, not set.
  if (!readOnly && dg->IsBusy()) {
    return {nullptr, NewStatusErrorWithMsg(
                         kBusy, log::Sprintf("DG(%d) is busy, please try again later", dg->Uuid))};
  }
  return {dg, {}};
}

// A RAID1 request with strip size 8 and a journal is told about the strip, which is tested first.
// A strip size of 0 passes with every mode.
Error DriveGroupPrecheck::CheckCreate(common::DriveGroupMode mode, int stripSize,
                                      bool journal) const {
  if (stripSize != 0 && mode != common::DGM_RAID0 && mode != common::DGM_RAID10) {
    return NewStatusError(kDgStripSizeMode);
  }
  if (journal && mode != common::DGM_RAID5 && mode != common::DGM_RAID6) {
    return NewStatusError(kDgJournalMode);
  }
  // The MD group takes no slot: with a limit of 4, three ordinary groups and the MD group leave
  // room for one more.
  int groups = 0;
  for (const auto& [uuid, dg] : dgUsecase.GetMap()) {
    if (!dg->IsMdDrive()) ++groups;
  }
  if (groups >= common::MaxDgNum) return NewStatusError(kDgMaxNum);
  return {};
}

// Sizes are compared only after the loop has seen all members, so a list with a tiny drive and a
// failed one is answered with kDgPdNotUsable, whichever comes first.
Error DriveGroupPrecheck::CheckCreatePDTargets(common::DriveGroupMode mode,
                                               const std::vector<entity::PhysicalDriveRef>& pds,
                                               bool journal) const {
  if (tooFewMembers(mode, pds.size())) return NewStatusError(kDgTooFewPds);
  // Starts at the largest value so that the first member replaces it. The listed levels have at
  // least one member by now, as even RAID0 refuses an empty list.
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const auto& pd : pds) {
    if (pd->IsHotspare() || pd->IsMdDrive() || !pd->IsHealthy()) {
      return NewStatusError(kDgPdNotUsable);
    }
    smallest = std::min(smallest, pd->Size());
  }
  // A member that reports no sectors cannot hold its share of the group; the request is
  // refused like any member that is too small, and the service goes on.
  if (smallest == 0) {
    log::Errorf("failed to get the size of a pd to create dg");
    return NewStatusError(kDgPdTooSmall);
  }
  // The smallest member decides for all. A journal raises the limit, so a drive that is just large
  // enough without one is too small with one.
  uint64_t limit = journal ? common::MinJournalDgReservedSize : common::MinPdReservedSize;
  if (smallest < limit) return NewStatusError(kDgPdTooSmall);
  return {};
}

// Goes from the model to the device list to the host, so the arrays are compared only for two
// listed, different devices of one type.
Error DriveGroupPrecheck::CheckMDImport(const std::string& device1, const std::string& device2,
                                        const std::vector<BlockDevice>& bdList) const {
  for (const auto& pd : pdUsecase.GetList()) {
    if (pd->DevPath == device1 || pd->DevPath == device2) {
      return mdImportRefusal(
          log::Sprintf("failed to import MD, device %s is already imported", device1));
    }
  }
  const BlockDevice* bd1 = findBlockDevice(bdList, device1);
  if (bd1 == nullptr) {
    return mdImportRefusal(
        log::Sprintf("failed to import MD, cannot get information of device: %s", device1));
  }
  const BlockDevice* bd2 = findBlockDevice(bdList, device2);
  if (bd2 == nullptr) {
    return mdImportRefusal(
        log::Sprintf("failed to import MD, cannot get information of device: %s", device2));
  }
  if (bd1->Type != bd2->Type) {
    return mdImportRefusal("failed to import MD, device type should be the same");
  }
  // Compared by the entries' Uuid and not by the given names, so two paths that lead to one device
  // are caught.
  if (bd1->Uuid == bd2->Uuid) {
    return mdImportRefusal(
        log::Sprintf("failed to import MD, cannot use same devices: %s", device1));
  }
  // The name decides whether the partition tables are read, so an empty one is refused instead of
  // being taken for some other system.
  ServerInfo server = host->GetServerInfo();
  if (server.OsName.empty()) return mdImportRefusal("failed to get OS distro information");
  // The match is exact and in lower case. The message of this check goes out as it is, while that
  // of the array check below gets a prefix.
  if (server.OsName == "ubuntu" || server.OsName == "debian") {
    if (Error err = checkCreateRaid1EFI(*bd1, *bd2)) return mdImportRefusal(err.Message());
  }
  if (Error err = checkMd(*bd1, *bd2)) {
    return mdImportRefusal(log::Sprintf("failed to import MD: %s", err.Message()));
  }
  return {};
}

// Both drives must have a partition table that can be read. An empty value means no EFI partition;
// that is logged and accepted, even if only one drive lacks it.
Error DriveGroupPrecheck::checkCreateRaid1EFI(const BlockDevice& bd1,
                                              const BlockDevice& bd2) const {
  auto efi1 = host->GetEFIPartition(bd1);
  if (efi1.err) {
    return common::Errorf("%s does not contain a recognized partition table", bd1.DevPath);
  }
  auto efi2 = host->GetEFIPartition(bd2);
  if (efi2.err) {
    return common::Errorf("%s does not contain a recognized partition table", bd2.DevPath);
  }
  if (efi1.value.empty() || efi2.value.empty()) {
    log::Infof("no EFI partition for %s and %s", bd1.DevPath, bd2.DevPath);
  }
  return {};
}

// Both drives are read before anything is compared, so a failed read of the second is told before
// the first one's lack of arrays. If only the second has none, the count test refuses it, for
// example 2 against 0.
Error DriveGroupPrecheck::checkMd(const BlockDevice& bd1, const BlockDevice& bd2) const {
  auto md1 = host->GetMdDrives(bd1);
  if (md1.err) return common::Errorf("failed to get MD drives of %s", bd1.DevPath);
  auto md2 = host->GetMdDrives(bd2);
  if (md2.err) return common::Errorf("failed to get MD drives of %s", bd2.DevPath);
  if (md1.value.empty()) return common::Errorf("drive %s has no MD", bd1.DevPath);
  if (md1.value.size() != md2.value.size()) {
    return common::Errorf("drives have different number of MDs: %s has %d while %s has %d",
                          bd1.DevPath, md1.value.size(), bd2.DevPath, md2.value.size());
  }
  // Arrays are paired by Uuid, not by position. With equal counts and distinct ids, a partner for
  // each array of the first drive leaves none over on the second.
  for (const MDDrive& array : md1.value) {
    if (array.Level != "raid1") {
      return common::Errorf("RAID level should be RAID1: found %s MD in drive %s", array.Level,
                            bd1.DevPath);
    }
    auto pair = std::find_if(md2.value.begin(), md2.value.end(),
                             [&](const MDDrive& other) { return other.Uuid == array.Uuid; });
    if (pair == md2.value.end()) {
      return common::Errorf("drive %s does not have the same MD %s to pair with drive %s",
                            bd2.DevPath, array.Uuid, bd1.DevPath);
    }
    // `array` is known to be raid1 here, so a difference can only come from the second drive.
    if (pair->Level != "raid1") {
      return common::Errorf("drives have different RAID levels: %s != %s", array.Level,
                            pair->Level);
    }
  }
  return {};
}

// The flag is unnamed because it does not change the answer: switching on and off are judged
// alike.
Error DriveGroupPrecheck::CheckSetAutoFailover(const DriveGroupEntity& dg, bool) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  return {};
}

// A global spare, or one this group already lists, cannot be added again. The size limit comes
// from the group's members, so `dg` needs them attached.
Error DriveGroupPrecheck::CheckSetHotspare(const DriveGroupEntity& dg,
                                           const PhysicalDriveEntity& pd) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (pd.State != common::PDS_UNCONFIGURED_GOOD || pd.GlobalHotspare ||
      contains(dg.Hotspares, pd.Uuid) || pd.SectorNum < dg.GetMinSectNum()) {
    return NewStatusError(kPdHotspareState);
  }
  return {};
}

// A global spare is refused even if the group's list holds its Uuid. State and size are not asked,
// so a spare that has failed since can still be released.
Error DriveGroupPrecheck::CheckUnsetHotspare(const DriveGroupEntity& dg,
                                             const PhysicalDriveEntity& pd) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (pd.GlobalHotspare || !contains(dg.Hotspares, pd.Uuid)) {
    return NewStatusError(kPdHotspareState);
  }
  return {};
}

// The strict form: every condition must hold, and a failure gives the same code whichever it was.
Error DriveGroupPrecheck::CheckCopyback(const DriveGroupEntity& dg,
                                        const PhysicalDriveEntity& srcPD,
                                        const PhysicalDriveEntity& dstPD, bool spare) const {
  bool fits = dstPD.DgUuid == 0 && dstPD.Uuid != srcPD.Uuid && srcPD.Type == dstPD.Type &&
              dstPD.State == common::PDS_UNCONFIGURED_GOOD && dstMatchesGroup(dg, dstPD);
  // For a source in group 500, a spare dedicated to 500 fits and one dedicated to 502 does not,
  // and both need `spare`. A drive that is no spare skips this test.
  if (fits && dstPD.IsHotspare()) {
    fits = spare && (dstPD.GlobalHotspare || contains(dstPD.HotspareDgUuids, srcPD.DgUuid));
  }
  if (!fits) return NewStatusError(kDgCopybackDst);
  return {};
}

// Looser than CheckCopyback: it does not ask whether the drive is in a group, is the source itself
// or is unconfigured good. True here does not mean that CheckCopyback accepts the drive.
bool DriveGroupPrecheck::CheckCopybackDst(const DriveGroupEntity& dg,
                                          const PhysicalDriveEntity& srcPD,
                                          const PhysicalDriveEntity& dstPD) const {
  if (srcPD.Type != dstPD.Type) return false;
  // An empty list passes, which lets through plain drives and global spares alike.
  if (!dstPD.HotspareDgUuids.empty() && !contains(dstPD.HotspareDgUuids, dg.Uuid)) return false;
  return dstMatchesGroup(dg, dstPD);
}

Error DriveGroupPrecheck::CheckSetSpeed(const DriveGroupEntity& dg,
                                        common::DriveGroupSpeedMode) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  return {};
}

Error DriveGroupPrecheck::CheckSetSPDKBdev(const DriveGroupEntity& dg, bool) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  return {};
}

// A degraded group is refused too: only the failed state allows a rescue.
Error DriveGroupPrecheck::CheckRescue(const DriveGroupEntity& dg) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (dg.State != common::DGS_FAILED) return NewStatusError(kDgNotFailed);
  return {};
}

// Always-off needs no journal, so it passes even where the group has no support for one.
Error DriveGroupPrecheck::CheckSetJournalMode(const DriveGroupEntity& dg,
                                              common::DriveGroupJournalMode mode) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (!dg.JournalSupport && mode != common::DGJ_ALWAYS_OFF) return NewStatusError(kDgNoJournal);
  return {};
}

Error DriveGroupPrecheck::CheckSetManualOnline(const DriveGroupEntity& dg) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (!dg.CanManualOnline) return NewStatusError(kDgCannotManualOnline);
  return {};
}

// The controller is not inspected, so nothing about it can change the answer.
Error DriveGroupPrecheck::CheckSetCX(const DriveGroupEntity& dg,
                                     const entity::ControllerEntity&) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  return {};
}

Error DriveGroupPrecheck::CheckLocate(const DriveGroupEntity& dg) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  return {};
}

Error DriveGroupPrecheck::CheckStartCopyback(const DriveGroupEntity& dg) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (dg.CopybackRunning || dg.State != common::DGS_OPTIMAL) {
    return NewStatusError(kDgCopybackState);
  }
  return {};
}

// The group's state is not asked, unlike at the start, so a running copy can be stopped after the
// group has left the optimal state.
Error DriveGroupPrecheck::CheckStopCopyback(const DriveGroupEntity& dg) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (!dg.CopybackRunning) return NewStatusError(kDgCopybackState);
  return {};
}

// Compared with the saved setting, not the current one, and before the drives' abilities: asking
// for what is already saved is a general error even where the drives could not change.
Error DriveGroupPrecheck::CheckSetPDVWC(const DriveGroupEntity& dg, bool isEnable) const {
  if (dg.IsMdDrive()) return NewStatusError(kDgIsMd);
  if (isEnable == dg.SavedPdVwc) {
    return NewStatusErrorWithMsg(kGeneralError,
                                 isEnable ? "the write cache of the group's drives is already on"
                                          : "the write cache of the group's drives is already off");
  }
  if (isEnable && !dg.IsPdSupportVwc) return NewStatusError(kDgPdVwcUnsupported);
  if (!isEnable && dg.IsPdVwcAlwaysOn) return NewStatusError(kDgPdVwcAlwaysOn);
  return {};
}

}  // namespace tolvamgr::usecases
