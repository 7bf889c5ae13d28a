/*
 * Decides whether two entities hold the same content, member by member and through their links.
 * Each Equal compares plain fields with std::tie, which holds references and copies nothing, and
 * leaves shared pointers, lists of structs and task maps to the Same overloads, which call Equal
 * again for linked records. Busy marks and update times take part, so entities that differ only in
 * them are unequal. A field missing from both tie lists can change unnoticed, so a new entity
 * field belongs in both, at the same position.
 */
#include "mgr/internal/raid/resource/entity_equal.h"

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace tolvamgr::raid::resource {

namespace {

// The entities carry their own IsProgressing and UpdatedAt beside this base, and both pairs are
// compared.
bool Same(const entity::BaseEntity& a, const entity::BaseEntity& b) {
  return a.IsBusy == b.IsBusy && a.UpdatedAt == b.UpdatedAt;
}

bool Same(const common::AllocRange& a, const common::AllocRange& b) {
  return a.Offset == b.Offset && a.Len == b.Len;
}

bool Same(const entity::NsWwid& a, const entity::NsWwid& b) {
  return a.Nqn == b.Nqn && a.Wwid == b.Wwid;
}

// Progress counts as content: a CurPos going from 10 to 20 makes the subtask unequal, and with it
// the task and the detail record that hold it.
bool Same(const entity::ConsistencyCheckSubTask& a, const entity::ConsistencyCheckSubTask& b) {
  return std::tie(a.CurPos, a.EndPos, a.StartedEpoch, a.EndEpoch, a.Aborted, a.NrCcErrors,
                  a.NrIcErrors, a.DgId, a.DgUuid) == std::tie(b.CurPos, b.EndPos, b.StartedEpoch,
                                                              b.EndEpoch, b.Aborted, b.NrCcErrors,
                                                              b.NrIcErrors, b.DgId, b.DgUuid);
}

// A link: both empty, or both set with equal content.
template <typename T>
bool Same(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  // If only one side is set, the pointers differ and the answer is false; if neither is, two null
  // pointers compare equal.
  if (!a || !b) return a == b;
  // The same object needs no walk through its fields. Equal must be declared ahead of this
  // template for each linked type: those types live in the entity namespace, so argument-dependent
  // lookup at instantiation would not search this one.
  return a == b || Equal(*a, *b);
}

// Order counts: the same elements in another order are unequal. The overload for the element type
// has to stand above this template to be found.
template <typename T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

template <typename K, typename T>
bool Same(const std::optional<std::map<K, std::shared_ptr<T>>>& a,
          const std::optional<std::map<K, std::shared_ptr<T>>>& b) {
  // An absent map differs from an empty one, which is how a parsed report without tasks differs
  // from a record whose maps were never set.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  // Both maps iterate in ascending key order and have equal size, so one step on each side pairs
  // the entries and b needs no end check of its own. Keys {1, 2} against {1, 3} fail at the second
  // pair.
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || !Same(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

bool Equal(const entity::PhysicalDriveEntity& a, const entity::PhysicalDriveEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.Uuid, a.Id, a.DgId, a.DgUuid, a.SlotId, a.Guid, a.DevPath, a.Model, a.SectorNum,
                  a.State, a.DgState, a.Type, a.NumaNode, a.RebuildingDgId, a.RebuildingDgUuid,
                  a.RebuildCurPos, a.RebuildEndPos, a.RebuildEstimateTime, a.IsLocating,
                  a.GlobalHotspare, a.Wearout, a.CriticalWarning, a.VolatileCache,
                  a.HotspareDgUuids, a.LBAShift, a.VWCAlwaysOn, a.SupportDiscardZero,
                  a.SupportWriteUncorrectable, a.AssumedClean, a.Serial, a.IsProgressing,
                  a.UpdatedAt) ==
             std::tie(b.Uuid, b.Id, b.DgId, b.DgUuid, b.SlotId, b.Guid, b.DevPath, b.Model,
                      b.SectorNum, b.State, b.DgState, b.Type, b.NumaNode, b.RebuildingDgId,
                      b.RebuildingDgUuid, b.RebuildCurPos, b.RebuildEndPos, b.RebuildEstimateTime,
                      b.IsLocating, b.GlobalHotspare, b.Wearout, b.CriticalWarning, b.VolatileCache,
                      b.HotspareDgUuids, b.LBAShift, b.VWCAlwaysOn, b.SupportDiscardZero,
                      b.SupportWriteUncorrectable, b.AssumedClean, b.Serial, b.IsProgressing,
                      b.UpdatedAt);
}

// Temperature and fan speed are included, so a changed reading alone makes two records of one
// controller unequal.
bool Equal(const entity::ControllerEntity& a, const entity::ControllerEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.Uuid, a.Id, a.GpuUuid, a.Fullname, a.SerialNumber, a.NumaNode, a.State,
                  a.Temperature, a.FanSpeed, a.FanSupport, a.TempSupport, a.IsProgressing,
                  a.UpdatedAt) == std::tie(b.Uuid, b.Id, b.GpuUuid, b.Fullname, b.SerialNumber,
                                           b.NumaNode, b.State, b.Temperature, b.FanSpeed,
                                           b.FanSupport, b.TempSupport, b.IsProgressing,
                                           b.UpdatedAt);
}

// Links stay out of the tie and go through Same, because == on shared pointers compares addresses,
// and two separately built groups would differ even with identical members. PdUuids can stay
// inside: == compares its values in order, so the same members listed in another order count as a
// change.
bool Equal(const entity::DriveGroupEntity& a, const entity::DriveGroupEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.Uuid, a.Id, a.Capacity, a.Free, a.Used, a.Mode, a.State, a.RebuildSpeed,
                  a.CcSpeed, a.InitSpeed, a.ResyncSpeed, a.CopybackSpeed, a.TransformSpeed,
                  a.AutoFailover, a.SpdkBdev, a.SyncCurPos, a.SyncEndPos, a.SyncEstimateTime,
                  a.CcRunning, a.CcError, a.Nqn, a.Vendor, a.Model, a.Serial, a.FwRev, a.StripShift,
                  a.CurVwc, a.SavedVwc, a.JournalSupport, a.JournalMode, a.AllSsd, a.CurPdVwc,
                  a.SavedPdVwc, a.IsPdSupportVwc, a.IsPdVwcAlwaysOn, a.CanManualOnline, a.VdNum,
                  a.IsRescueModeEnabled, a.CopybackRunning, a.CopybackSrcPDID, a.CopybackDstPDID,
                  a.CopybackSpare, a.TransformRunning, a.TransformingVDID,
                  a.SupportWriteUncorrectable, a.IsPDNeedDiscardZero, a.PdUuids, a.PreferCxUuid,
                  a.RunningCxUuid, a.Hotspares, a.AssumedClean, a.IsProgressing, a.UpdatedAt) ==
             std::tie(b.Uuid, b.Id, b.Capacity, b.Free, b.Used, b.Mode, b.State, b.RebuildSpeed,
                      b.CcSpeed, b.InitSpeed, b.ResyncSpeed, b.CopybackSpeed, b.TransformSpeed,
                      b.AutoFailover, b.SpdkBdev, b.SyncCurPos, b.SyncEndPos, b.SyncEstimateTime,
                      b.CcRunning, b.CcError, b.Nqn, b.Vendor, b.Model, b.Serial, b.FwRev,
                      b.StripShift, b.CurVwc, b.SavedVwc, b.JournalSupport, b.JournalMode, b.AllSsd,
                      b.CurPdVwc, b.SavedPdVwc, b.IsPdSupportVwc, b.IsPdVwcAlwaysOn,
                      b.CanManualOnline, b.VdNum, b.IsRescueModeEnabled, b.CopybackRunning,
                      b.CopybackSrcPDID, b.CopybackDstPDID, b.CopybackSpare, b.TransformRunning,
                      b.TransformingVDID, b.SupportWriteUncorrectable, b.IsPDNeedDiscardZero,
                      b.PdUuids, b.PreferCxUuid, b.RunningCxUuid, b.Hotspares, b.AssumedClean,
                      b.IsProgressing, b.UpdatedAt) &&
         Same(a.PhysicalDrives, b.PhysicalDrives) && Same(a.PreferController, b.PreferController) &&
         Same(a.RunningController, b.RunningController) && Same(a.CopybackSrcPD, b.CopybackSrcPD) &&
         Same(a.CopybackDstPD, b.CopybackDstPD);
}

// Follows DriveGroup, ExportTargets, CacheVd and BackendVd by content, so a change in a linked
// record makes this drive unequal too. The links must not form a loop of distinct objects, or the
// recursion would not end.
bool Equal(const entity::VirtualDriveEntity& a, const entity::VirtualDriveEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.Uuid, a.Id, a.DgUuid, a.DgId, a.Name, a.BlockNum, a.DevPath, a.VdState,
                  a.CacheState, a.CacheUuid, a.BackendUuid, a.EtUuids, a.Serial,
                  a.TransformEstimateTime, a.SyncStatus, a.Nqn, a.IsProgressing, a.UpdatedAt) ==
             std::tie(b.Uuid, b.Id, b.DgUuid, b.DgId, b.Name, b.BlockNum, b.DevPath, b.VdState,
                      b.CacheState, b.CacheUuid, b.BackendUuid, b.EtUuids, b.Serial,
                      b.TransformEstimateTime, b.SyncStatus, b.Nqn, b.IsProgressing, b.UpdatedAt) &&
         Same(a.AllocRanges, b.AllocRanges) && Same(a.DriveGroup, b.DriveGroup) &&
         Same(a.ExportTargets, b.ExportTargets) && Same(a.CacheVd, b.CacheVd) &&
         Same(a.BackendVd, b.BackendVd);
}

bool Equal(const entity::ExportTargetEntity& a, const entity::ExportTargetEntity& b) {
  return Same(a.Base, b.Base) && std::tie(a.Uuid, a.Id, a.Iface, a.IfaceIp, a.TransType, a.AddrFam,
                                          a.ServiceId, a.IsProgressing, a.UpdatedAt) ==
                                     std::tie(b.Uuid, b.Id, b.Iface, b.IfaceIp, b.TransType,
                                              b.AddrFam, b.ServiceId, b.IsProgressing, b.UpdatedAt);
}

// NqnNsWwids is compared outside the tie, pair by pair and in order, with the Same overload for
// NsWwid.
bool Equal(const entity::RemoteTargetEntity& a, const entity::RemoteTargetEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.Uuid, a.Id, a.TransType, a.TransAddr, a.AddrFam, a.ServiceId, a.IsProgressing,
                  a.UpdatedAt) == std::tie(b.Uuid, b.Id, b.TransType, b.TransAddr, b.AddrFam,
                                           b.ServiceId, b.IsProgressing, b.UpdatedAt) &&
         Same(a.NqnNsWwids, b.NqnNsWwids);
}

// No busy mark or update time is compared for a task; those are compared on the detail record
// around it.
bool Equal(const entity::ConsistencyCheckTask& a, const entity::ConsistencyCheckTask& b) {
  return std::tie(a.Running, a.Manual, a.CxId, a.CxUuid, a.StartedEpoch, a.EndEpoch, a.Policy,
                  a.CurIdx) == std::tie(b.Running, b.Manual, b.CxId, b.CxUuid, b.StartedEpoch,
                                        b.EndEpoch, b.Policy, b.CurIdx) &&
         Same(a.SubTasks, b.SubTasks);
}

// Both indexes are compared although parseConsistencyCheck files the same tasks in each: when two
// tasks with different uuids carry one controller id, the earlier remains in the uuid map alone,
// and a change in it would show only there.
bool Equal(const entity::ConsistencyCheckDetailEntity& a,
           const entity::ConsistencyCheckDetailEntity& b) {
  return Same(a.Base, b.Base) &&
         std::tie(a.ScheduleMode, a.ScheduleBaseEpoch, a.NextScheduleEpoch, a.Policy, a.Running,
                  a.Uuid, a.ExcludedDgIds, a.ExcludedDgUuids, a.IsProgressing, a.UpdatedAt) ==
             std::tie(b.ScheduleMode, b.ScheduleBaseEpoch, b.NextScheduleEpoch, b.Policy, b.Running,
                      b.Uuid, b.ExcludedDgIds, b.ExcludedDgUuids, b.IsProgressing, b.UpdatedAt) &&
         Same(a.CurIdTasks, b.CurIdTasks) && Same(a.CurUuidTasks, b.CurUuidTasks);
}

}  // namespace tolvamgr::raid::resource
