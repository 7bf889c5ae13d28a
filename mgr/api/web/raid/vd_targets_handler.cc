/*
 * Builds the read-only lists from which a client picks a drive's cache or export targets. Each
 * handler resolves the drive named in the route, makes a row for each item that belongs in the
 * list, and hands the rows to ListWithFilter, which writes the answer. Both target lists get their
 * rows from parseExportTarget, so a target looks the same in either. Nothing here queues a task.
 */
#include "mgr/api/web/raid/vd_targets_handler.h"

#include <algorithm>
#include <set>

#include "mgr/api/web/raid/item_lookup.h"
#include "mgr/api/web/raid/vd_views.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/uuid.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::raid {

namespace {

using respond::Record;
// Where the targets a drive already uses sort: before every other one, each in id order.
constexpr int64_t kCheckedFirst = 65536;

}  // namespace

const respond::RecordInfo& ExportTargetSubsystem::Describe() {
  static const respond::RecordInfo info =
      Record<ExportTargetSubsystem>("raid.ExportTargetSubsystem")
          .Field(&ExportTargetSubsystem::Name, "name")
          .Field(&ExportTargetSubsystem::VdUuid, "vd_uuid")
          .Field(&ExportTargetSubsystem::DevPath, "dev_path")
          .Build();
  return info;
}

// A member under "-" is kept out of the JSON and serves the SortKey that follows it. So id sorts
// by IdInt, which puts ET-2 before ET-10, where the texts would sort the other way round;
// service_id is sorted by number in the same manner.
const respond::RecordInfo& ExportTargetInfo::Describe() {
  using E = ExportTargetInfo;
  static const respond::RecordInfo info = Record<E>("raid.ExportTargetInfo")
                                              .Field(&E::Uuid, "uuid")
                                              .Field(&E::Id, "id")
                                              .Field(&E::IdInt, "-")
                                              .SortKey("id")
                                              .Field(&E::Iface, "iface,omitempty")
                                              .Field(&E::IfaceIp, "iface_ip,omitempty")
                                              .Field(&E::TransType, "trans_type")
                                              .FilterKey("trans_type")
                                              .Field(&E::AddrFam, "addr_fam")
                                              .FilterKey("addr_fam")
                                              .Field(&E::ServiceId, "service_id")
                                              .Field(&E::ServiceIdInt, "-")
                                              .SortKey("service_id")
                                              .Field(&E::Subsystems, "subsystems")
                                              .Field(&E::IsProgressing, "is_progressing")
                                              .Field(&E::CreatedAt, "created_at")
                                              .Field(&E::UpdatedAt, "updated_at")
                                              .Build();
  return info;
}

// Embed takes in the fields of ExportTargetInfo, so a candidate has the same keys plus is_checked.
// SortId serves the ordering done in the handler and is not sent.
const respond::RecordInfo& ExportTargetVdCandidate::Describe() {
  using E = ExportTargetVdCandidate;
  static const respond::RecordInfo info = Record<E>("raid.ExportTargetVdCandidate")
                                              .Embed<ExportTargetInfo>()
                                              .Field(&E::IsChecked, "is_checked")
                                              .Field(&E::SortId, "-")
                                              .Build();
  return info;
}

ExportTargetInfo parseExportTarget(const entity::ExportTargetEntity& et,
                                   const usecases::VirtualDriveUsecase& vds) {
  ExportTargetInfo row;
  row.Uuid = core::FormatUint64(et.Uuid);
  row.Id = log::Sprintf("ET-%d", et.Id);
  row.IdInt = et.Id;
  row.Iface = et.Iface;
  row.IfaceIp = et.IfaceIp;
  row.TransType = et.TransType;
  row.AddrFam = et.AddrFam;
  row.ServiceId = et.ServiceId;
  // A service id that does not parse is logged but does not drop the row: ServiceId keeps its
  // text, and only the numeric sort value is affected.
  auto [serviceId, err] = core::ParseInt(et.ServiceId);
  if (err) log::Errorf("[API] parse et's service id failed: %s", err.Message());
  row.ServiceIdInt = serviceId;
  row.IsProgressing = et.IsProgressing;
  // The uuid's bits from TIME_SHIFT up count milliseconds from kUuidBaseMillis, so the creation
  // time is worked out from the uuid itself.
  row.CreatedAt = core::kUuidBaseMillis + (et.Uuid >> core::TIME_SHIFT);
  row.UpdatedAt = et.UpdatedAt;
  // A drive is listed only if its own EtUuids also names this target; one that GetListByEt returns
  // without that is passed over.
  for (const entity::VirtualDriveRef& vd : vds.GetListByEt(et.Uuid)) {
    if (std::find(vd->EtUuids.begin(), vd->EtUuids.end(), et.Uuid) == vd->EtUuids.end()) continue;
    row.Subsystems.push_back({vd->Name, core::FormatUint64(vd->Uuid), vd->DevPath});
  }
  return row;
}

VirtualDriveTargetsHandler::VirtualDriveTargetsHandler(const ChangeDeps& deps)
    : vdUsecase_(std::make_shared<usecases::VirtualDriveUsecase>(deps.orch)),
      etUsecase_(deps.orch),
      precheck_(deps.orch) {}

void VirtualDriveTargetsHandler::GetVDCacheCandidates(httpserver::HttpContext& ctx) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  std::vector<VirtualDriveInfo> rows;
  // Ids restart in each group, so the group id is compared first: drives 0 and 1 of group 0 come
  // before drive 0 of group 1.
  for (const entity::VirtualDriveRef& candidate : vdUsecase_->GetSortedList(
           [](const entity::VirtualDriveRef&a, const entity::VirtualDriveRef&b) {
             return a->DgId != b->DgId ? a->DgId < b->DgId : a->Id < b->Id;
           })) {
    // The check returns an error for a drive that cannot cache vd, so no error means a candidate.
    // The loop does not skip vd itself; ruling it out is left to the check.
    if (!precheck_.CheckBeTargetCache(*vd, *candidate)) {
      rows.push_back(parseVirtualDrive(*candidate, precheck_));
    }
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

void VirtualDriveTargetsHandler::GetVDExportTargets(httpserver::HttpContext& ctx) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  std::vector<ExportTargetInfo> rows;
  for (const entity::ExportTargetRef& et : vd->ExportTargets) {
    // Rows are added in the order in which the drive holds its targets.
    rows.push_back(parseExportTarget(*et, *vdUsecase_));
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

void VirtualDriveTargetsHandler::GetVDExportTargetCandidates(httpserver::HttpContext& ctx) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx, *vdUsecase_);
  if (!vd) return;
  std::set<uint64_t> used;
  for (const entity::ExportTargetRef& et : vd->ExportTargets) used.insert(et->Uuid);
  std::vector<ExportTargetVdCandidate> rows;
  for (const entity::ExportTargetRef& et :
       etUsecase_.GetSortedList([](const entity::ExportTargetRef&a,
                                   const entity::ExportTargetRef&b) { return a->Id < b->Id; })) {
    ExportTargetVdCandidate row;
    // Assigns only the ExportTargetInfo part of the row; IsChecked and SortId are filled in
    // separately below.
    static_cast<ExportTargetInfo&>(row) = parseExportTarget(*et, *vdUsecase_);
    row.IsChecked = used.contains(et->Uuid);
    row.SortId = et->Id;
    rows.push_back(std::move(row));
  }
  // Used targets get a negative key. With ET-0 and ET-2 in use, the keys of ET-0, ET-1 and ET-2
  // are -65536, 1 and -65534, which sorts them as ET-0, ET-2, ET-1. This relies on ids staying
  // within 0 to 65535: a used target with a higher id could land among the unused ones.
  auto key = [](const ExportTargetVdCandidate& c) {
    return c.IsChecked ? c.SortId - kCheckedFirst : c.SortId;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

}  // namespace tolvamgr::api::web::raid
