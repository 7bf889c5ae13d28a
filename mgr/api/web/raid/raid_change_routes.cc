/*
 * Builds the table from handler names to callable functions for the RAID endpoints.
 * RaidChangeHandlers creates one shared object per handler class, and On wraps each object and one
 * of its methods into a function that keeps the object alive. The consistency-check reads join the
 * table only when their record store is given. The caller gets the finished map and mounts it; no
 * request is served here.
 */
#include "mgr/api/web/raid/raid_change_routes.h"

#include <memory>

#include "mgr/api/web/raid/candidates_handler.h"
#include "mgr/api/web/raid/cc_change_handler.h"
#include "mgr/api/web/raid/cc_read_handler.h"
#include "mgr/api/web/raid/dg_lifecycle_handler.h"
#include "mgr/api/web/raid/dg_settings_handler.h"
#include "mgr/api/web/raid/pd_change_handler.h"
#include "mgr/api/web/raid/vd_change_handler.h"
#include "mgr/api/web/raid/vd_targets_handler.h"

namespace tolvamgr::api::web::raid {

namespace {

// Binds a member function of a shared handler object to a route handler.
template <typename H>
httpserver::Handler On(const std::shared_ptr<H>& handler,
                       void (H::*method)(httpserver::HttpContext&)) {
  // Captures the shared pointer by value, so the object lives until the last copied function is
  // gone, even though the local pointers in RaidChangeHandlers end with that call. H is deduced
  // from both arguments, so the method has to be declared in the handler's own class, not
  // inherited from a base.
  return [handler, method](httpserver::HttpContext& ctx) { ((*handler).*method)(ctx); };
}

}  // namespace

ChangeHandlers RaidChangeHandlers(const ChangeDeps& deps) {
  // One object per class serves all routes bound to it, so CreateDG and DeleteDGBatch run on the
  // same instance, and whatever such an object keeps is shared between requests.
  auto dgs = std::make_shared<DriveGroupLifecycleHandler>(deps);
  auto pds = std::make_shared<PhysicalDriveChangeHandler>(deps);
  auto vds = std::make_shared<VirtualDriveChangeHandler>(deps);
  auto settings = std::make_shared<DriveGroupSettingsHandler>(deps);
  auto ccs = std::make_shared<ConsistencyCheckChangeHandler>(deps);
  auto candidates = std::make_shared<CandidatesHandler>(deps);
  using C = ConsistencyCheckChangeHandler;
  using K = CandidatesHandler;
  auto targets = std::make_shared<VirtualDriveTargetsHandler>(deps);
  using D = DriveGroupLifecycleHandler;
  using S = DriveGroupSettingsHandler;
  using P = PhysicalDriveChangeHandler;
  using V = VirtualDriveChangeHandler;
  using T = VirtualDriveTargetsHandler;
  // The text is the key by which a handler is found, so it has to match the route table's spelling
  // exactly, including the mix of "Dg" and "DG". The compiler checks the method but not the text,
  // and a name listed twice would leave a single entry without an error. The hot-spare routes of a
  // group sit with the settings handler, while those that mark a drive as a spare sit with the
  // drive handler.
  ChangeHandlers handlers = {
      {"CreateDG", On(dgs, &D::CreateDG)},
      {"DeleteDGBatch", On(dgs, &D::DeleteDGBatch)},
      {"DeleteDGSingle", On(dgs, &D::DeleteDGSingle)},
      {"SetDgRebuildSpeed", On(settings, &S::SetDgRebuildSpeed)},
      {"SetDgInitSpeed", On(settings, &S::SetDgInitSpeed)},
      {"SetDgResyncSpeed", On(settings, &S::SetDgResyncSpeed)},
      {"SetDgCcSpeed", On(settings, &S::SetDgCcSpeed)},
      {"SetDgController", On(settings, &S::SetDgController)},
      {"SetDgAutoFailover", On(settings, &S::SetDgAutoFailover)},
      {"SetDgSpdkBdev", On(settings, &S::SetDgSpdkBdev)},
      {"SetDgJournalMode", On(settings, &S::SetDgJournalMode)},
      {"SetDGRescueMode", On(settings, &S::SetDGRescueMode)},
      {"LocateDG", On(settings, &S::LocateDG)},
      {"GetDGHotspares", On(settings, &S::GetDGHotspares)},
      {"GetDGHotspareCandidates", On(settings, &S::GetDGHotspareCandidates)},
      {"AddDGHotsparePDs", On(settings, &S::AddDGHotsparePDs)},
      {"RemoveDGHotsparePDBatch", On(settings, &S::RemoveDGHotsparePDBatch)},
      {"RemoveDGHotsparePD", On(settings, &S::RemoveDGHotsparePD)},
      {"CreatePD", On(pds, &P::CreatePD)},
      {"ReplacePD", On(pds, &P::ReplacePD)},
      {"DeletePDBatch", On(pds, &P::DeletePDBatch)},
      {"DeletePDSingle", On(pds, &P::DeletePDSingle)},
      {"LocatePDBatch", On(pds, &P::LocatePDBatch)},
      {"LocatePDSingle", On(pds, &P::LocatePDSingle)},
      {"MarkerPDBatch", On(pds, &P::MarkerPDBatch)},
      {"MarkerPDSingle", On(pds, &P::MarkerPDSingle)},
      {"SetPDAsGlobalHotspare", On(pds, &P::SetPDAsGlobalHotspare)},
      {"UnsetPDGlobalHotspare", On(pds, &P::UnsetPDGlobalHotspare)},
      {"SetPDAsHotspare", On(pds, &P::SetPDAsHotspare)},
      {"CreateVD", On(vds, &V::CreateVD)},
      {"DeleteVDBatch", On(vds, &V::DeleteVDBatch)},
      {"DeleteVDSingle", On(vds, &V::DeleteVDSingle)},
      {"ForceDeleteVD", On(vds, &V::ForceDeleteVD)},
      {"AddVDCache", On(vds, &V::AddVDCache)},
      {"RemoveVDCache", On(vds, &V::RemoveVDCache)},
      {"GetPdCreateNdCandidates", On(candidates, &K::GetPdCreateNdCandidates)},
      {"GetPdCreateSdCandidates", On(candidates, &K::GetPdCreateSdCandidates)},
      {"ReplacePDCandidates", On(candidates, &K::ReplacePDCandidates)},
      {"GetVdCreateDgCandidate", On(candidates, &K::GetVdCreateDgCandidate)},
      {"GetVDCacheCandidates", On(targets, &T::GetVDCacheCandidates)},
      {"GetVDExportTargets", On(targets, &T::GetVDExportTargets)},
      {"GetVDExportTargetCandidates", On(targets, &T::GetVDExportTargetCandidates)},
      {"StartCcManualTask", On(ccs, &C::StartCcManualTask)},
      {"StopCcCurrentTask", On(ccs, &C::StopCcCurrentTask)},
      {"UpdateCcSetting", On(ccs, &C::UpdateCcSetting)},
  };
  // Without ccRecords the six read names below are absent from the map, while starting, stopping
  // and updating consistency checks stay available. Code that looks up one of the six has to allow
  // for its absence.
  if (deps.ccRecords) {
    auto reads = std::make_shared<ConsistencyCheckReadHandler>(deps.orch, deps.ccRecords);
    using R = ConsistencyCheckReadHandler;
    // merge moves over only names not yet in the map. If a read reused a name from the table
    // above, the earlier handler would stay and the new one would be dropped silently.
    handlers.merge(ChangeHandlers{
        {"GetCcTask", On(reads, &R::GetCcTask)},
        {"GetCcSetting", On(reads, &R::GetCcSetting)},
        {"GetCcManualTaskCandidates", On(reads, &R::GetCcManualTaskCandidates)},
        {"GetCcExcludeDGCandidates", On(reads, &R::GetCcExcludeDGCandidates)},
        {"GetReport", On(reads, &R::GetReport)},
        {"CcReportListFilterOptions", On(reads, &R::CcReportListFilterOptions)},
    });
  }
  return handlers;
}

}  // namespace tolvamgr::api::web::raid
