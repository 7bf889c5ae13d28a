/*
 * Copies the engine's protobuf snapshot into plain records and filters change messages down to the
 * kinds the manager mirrors. ConvertManagedResources runs each resource list through ConvertAll
 * with a converter for one message, and hands the consistency-check part to ConvertCc. Values are
 * not validated, joined or rescaled on the way, and no state is kept between calls. The results
 * own their strings and lists, so the message may be freed once a conversion returns.
 */
#include "mgr/internal/quorvex/snapshot_conversion.h"

namespace tolvamgr::quorvex {

namespace {

// The caller names T because it appears only in the return type; Repeated is deduced, so one
// template serves both numeric and string fields. An empty field gives an empty vector.
template <typename T, typename Repeated>
std::vector<T> ListOf(const Repeated& values) {
  return std::vector<T>(values.begin(), values.end());
}

// The converters copy field by field. A record field without an assignment still compiles and
// keeps its initial zero, empty or false, so a field added to a record needs its own line in the
// converter as well.
ManagedPhysicalDrive ConvertPd(const tvapi::PhysicalDrive& m) {
  ManagedPhysicalDrive pd;
  pd.UUID = m.uuid();
  pd.PDID = m.pd_id();
  pd.DGUUID = m.dg_uuid();
  pd.DGID = m.dg_id();
  pd.GUID = m.guid();
  pd.SlotID = m.slot_id();
  pd.State = m.state();
  pd.Type = m.type();
  pd.Model = m.model();
  pd.SectorNum = m.sector_num();
  pd.NumaNode = m.numa_node();
  pd.Vwc = m.vwc();
  pd.Wearout = m.wearout();
  pd.CriticalWarning = m.critical_warning();
  pd.RebuildCurPos = m.rebuild_cur_pos();
  pd.RebuildEndPos = m.rebuild_end_pos();
  pd.RebuildingDGID = m.rebuilding_dg_id();
  pd.RebuildingDGUUID = m.rebuilding_dg_uuid();
  pd.DGState = m.dg_state();
  pd.DevPath = m.dev_path();
  pd.EstimateTime = m.estimate_time();
  pd.IsLocating = m.is_locating();
  pd.IsGlobalHotspare = m.is_global_hotspare();
  pd.Hotspares = ListOf<uint64_t>(m.hotspares());
  pd.LBAShift = m.lba_shift();
  pd.VWCAlwaysOn = m.vwc_always_on();
  pd.SupportDiscardZero = m.support_discard_zero();
  pd.SupportWriteUncorrectable = m.support_write_uncor();
  pd.AssumedClean = m.assumed_clean();
  pd.Serial = m.serial();
  return pd;
}

ManagedController ConvertCx(const tvapi::Controller& m) {
  ManagedController cx;
  cx.UUID = m.uuid();
  cx.CXID = m.id();
  cx.GPUUUID = m.gpu_uuid();
  cx.Fullname = m.fullname();
  cx.Sn = m.sn();
  cx.NumaNode = m.numa_node();
  cx.State = m.state();
  cx.FanSupport = m.fan_support();
  cx.TempSupport = m.temp_support();
  cx.Temperature = m.temperature();
  cx.FanSpeed = m.fan_speed();
  return cx;
}

ManagedDriveGroup ConvertDg(const tvapi::DriveGroup& m) {
  ManagedDriveGroup dg;
  dg.UUID = m.uuid();
  dg.DGID = m.dg_id();
  dg.Mode = m.mode();
  dg.State = m.state();
  // These count 4096-byte blocks, while a physical drive's SectorNum counts 512-byte sectors, and
  // neither is rescaled here. 1000 blocks are 4096000 bytes, or 8000 sectors, so code that
  // compares the two must apply the factor of 8 itself.
  dg.BlockNum = m.block_num();
  dg.FreeBlockNum = m.free_block_num();
  dg.UsedBlockNum = m.used_block_num();
  // Members are carried as UUIDs only; whether each has a record in Pds is not checked, so a
  // lookup must be ready to find none.
  dg.PDUUIDs = ListOf<uint64_t>(m.pd_uuids());
  dg.VDNum = m.vd_num();
  // A protobuf map iterates in no fixed order; std::map sorts by key, so equal attributes come out
  // in the same order from each snapshot.
  dg.Attrs = {m.attrs().begin(), m.attrs().end()};
  dg.SyncCurPos = m.sync_cur_pos();
  dg.SyncEndPos = m.sync_end_pos();
  dg.RebuildingDGUUID = m.rebuilding_dg_uuid();
  dg.CCRunning = m.cc_running();
  dg.CCError = m.cc_error();
  dg.EstimateTime = m.estimate_time();
  dg.NQN = m.nqn();
  dg.Vendor = m.vendor();
  dg.Model = m.model();
  dg.Serial = m.serial();
  dg.FwRev = m.fw_rev();
  dg.PreferCX = m.prefer_cx();
  dg.RunningCX = m.running_cx();
  dg.StripShift = m.strip_shift();
  dg.CurVWC = m.cur_vwc();
  dg.SavedVWC = m.saved_vwc();
  dg.CurPDVWC = m.cur_pd_vwc();
  dg.SavedPDVWC = m.saved_pd_vwc();
  dg.IsPDSupportVWC = m.is_pd_support_vwc();
  dg.IsPDVwcAlwaysOn = m.is_pd_vwc_always_on();
  dg.IsAllSSD = m.is_all_ssd();
  dg.JournalSupport = m.journal_support();
  dg.JournalMode = m.journal_mode();
  dg.CanManualOnline = m.can_manual_online();
  dg.IsRescueModeEnabled = m.is_rescue_mode_enabled();
  dg.CopybackRunning = m.copyback_running();
  dg.CopybackSrcPDID = m.copyback_src_pd_id();
  dg.CopybackDstPDID = m.copyback_dst_pd_id();
  dg.CopybackSpare = m.copyback_spare();
  dg.SupportWriteUncorrectable = m.support_write_uncor();
  dg.IsPDNeedDiscardZero = m.is_pd_need_discard_zero();
  dg.TransformRunning = m.transform_running();
  dg.TransformingVDID = m.transforming_vd_id();
  dg.AssumedClean = m.assumed_clean();
  return dg;
}

ManagedVirtualDrive ConvertVd(const tvapi::VirtualDrive& m) {
  ManagedVirtualDrive vd;
  vd.UUID = m.uuid();
  vd.VDID = m.vd_id();
  vd.DGUUID = m.dg_uuid();
  vd.DGID = m.dg_id();
  vd.BlockNum = m.block_num();
  vd.DevPath = m.dev_path();
  vd.VDState = m.vd_state();
  vd.CacheState = m.cache_state();
  vd.CacheUUID = m.cache_uuid();
  vd.BackendUUID = m.backend_uuid();
  vd.ETUUIDs = ListOf<uint64_t>(m.et_uuids());
  vd.Serial = m.serial();
  vd.SyncStatus = m.sync_status();
  vd.SubsysName = m.subsys_name();
  vd.TransformEstimateTime = m.transform_estimate_time();
  return vd;
}

ManagedExportTarget ConvertEt(const tvapi::ExportTarget& m) {
  ManagedExportTarget et;
  et.UUID = m.uuid();
  et.ETID = m.et_id();
  et.PortID = m.port_id();
  et.TransType = m.trans_type();
  et.AddrFam = m.addr_fam();
  et.SrvcID = m.srvc_id();
  et.Interface = m.interface();
  et.IP = m.ip();
  et.SubsystemUUIDs = ListOf<uint64_t>(m.subsystem_uuids());
  return et;
}

ManagedRemoteTarget ConvertRt(const tvapi::RemoteTarget& m) {
  ManagedRemoteTarget rt;
  rt.UUID = m.uuid();
  rt.RTID = m.rt_id();
  rt.TransType = m.trans_type();
  rt.TransAddr = m.trans_addr();
  rt.AddrFam = m.addr_fam();
  rt.SrvcID = m.srvc_id();
  for (const auto& [nqn, ns] : m.nqn_ns_wwids()) {
    // Indexing creates the entry even when the list is empty, so a subsystem without namespaces
    // still appears under its NQN with no WWIDs.
    rt.NQNNsWWIDs[nqn].Wwids = ListOf<std::string>(ns.wwids());
  }
  return rt;
}

ConsistencyCheckTask ConvertCcTask(const tvapi::ConsistencyCheckTaskInfo& m) {
  ConsistencyCheckTask task;
  task.Running = m.running();
  task.Manual = m.manual();
  task.CtlrID = m.ctlr_id();
  task.CtlrUUID = m.ctlr_uuid();
  task.StartedEpoch = m.started_epoch();
  task.EndEpoch = m.end_epoch();
  task.Policy = m.policy();
  task.CurIdx = m.cur_idx();
  for (const auto& s : m.sub_tasks()) {
    ConsistencyCheckSubTask sub;
    sub.DGID = s.dg_id();
    sub.DGUUID = s.dg_uuid();
    sub.CurPos = s.cur_pos();
    sub.EndPos = s.end_pos();
    sub.StartedEpoch = s.started_epoch();
    sub.EndEpoch = s.end_epoch();
    sub.Aborted = s.aborted();
    sub.NrCCErrors = s.nr_cc_errors();
    sub.NrICErrors = s.nr_ic_errors();
    // Appending in message order keeps positions: the sub-task at index 2 of the message is at
    // index 2 here.
    task.SubTasks.push_back(sub);
  }
  return task;
}

// Absent parts of the message read as their defaults, so a snapshot without a consistency
// check gives a zero setting and no tasks.
ConsistencyCheckInfo ConvertCc(const tvapi::ConsistencyCheck& m) {
  ConsistencyCheckInfo cc;
  // An unset setting reads as protobuf's default instance, so the reference is valid without a
  // presence check.
  const auto& s = m.setting();
  cc.Setting.ScheduleMode = s.schedule_mode();
  cc.Setting.ScheduleBaseEpoch = s.schedule_base_epoch();
  cc.Setting.NextScheduleEpoch = s.next_schedule_epoch();
  cc.Setting.CCPolicy = s.cc_policy();
  cc.Setting.ExcludedDGs = ListOf<uint32_t>(s.excluded_dg_ids());
  cc.Setting.ExcludedDGUUIDs = ListOf<uint64_t>(s.excluded_dg_uuids());
  // The engine's map key is its own; the manager keys a task by the controller it runs on.
  for (const auto& [key, task] : m.cur_tasks()) {
    // A task under engine key 7 whose ctlr_id is 1 lands at CurTasks[1], and the 7 is dropped.
    // Assignment replaces an existing entry, so there is at most one task per controller.
    cc.CurTasks[task.ctlr_id()] = ConvertCcTask(task);
  }
  return cc;
}

// Gives one record per message at the same index, and an empty list for an empty field. Record is
// named by the caller because it cannot be deduced from the arguments.
template <typename Record, typename Repeated, typename Convert>
std::vector<Record> ConvertAll(const Repeated& messages, Convert convert) {
  std::vector<Record> records;
  records.reserve(messages.size());
  for (const auto& m : messages) records.push_back(convert(m));
  return records;
}

}  // namespace

ManagedResources ConvertManagedResources(const tvapi::ManagedResourcesInfo& info) {
  ManagedResources r;
  r.Pds = ConvertAll<ManagedPhysicalDrive>(info.pds(), ConvertPd);
  r.Cxs = ConvertAll<ManagedController>(info.cxs(), ConvertCx);
  r.Dgs = ConvertAll<ManagedDriveGroup>(info.dgs(), ConvertDg);
  r.Vds = ConvertAll<ManagedVirtualDrive>(info.vds(), ConvertVd);
  r.Ets = ConvertAll<ManagedExportTarget>(info.ets(), ConvertEt);
  r.Rts = ConvertAll<ManagedRemoteTarget>(info.rts(), ConvertRt);
  r.CcInfo = ConvertCc(info.cc_info());
  return r;
}

ResourceTypeList KeptResourceTypes(const tvapi::ResourceChangeInfo& info) {
  ResourceTypeList kept;
  // The kinds are read as plain ints, so a number the switch does not list, even one outside the
  // enumeration, falls to the default and is dropped. Received as PD, an unlisted number, PD, the
  // result is PD, PD. A newly mirrored kind needs a case here or its changes never reach the
  // caller.
  for (int type : info.types()) {
    switch (type) {
      case common::TOLVA_PD:
      case common::TOLVA_DG:
      case common::TOLVA_VD:
      case common::TOLVA_CX:
      case common::TOLVA_ET:
      case common::TOLVA_CC:
      case common::TOLVA_SERVICE:
        // The cast keeps the number, so this relies on the API's enumeration and the common one
        // giving a kind the same value.
        kept.push_back(static_cast<common::ResourceType>(type));
        break;
      default:
        break;
    }
  }
  return kept;
}

}  // namespace tolvamgr::quorvex
