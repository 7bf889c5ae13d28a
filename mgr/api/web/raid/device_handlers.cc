/*
 * Serves the NVMe and SCSI drive lists, their filter offers and single-drive reads straight from
 * the engine. Each request fetches the drives through a use case over the engine client, turns
 * them into rows and hands them to the respond helpers; a failed fetch ends the request with an
 * error answer. The handlers keep no drives between requests, so a list and a separately requested
 * filter offer can reflect different moments.
 */
#include "mgr/api/web/raid/device_handlers.h"

#include <algorithm>
#include <chrono>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/device_views.h"
#include "mgr/internal/raid/resource/device_repos.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::api::web::raid {

namespace {

constexpr std::chrono::seconds kNVMeDeadline{5};
constexpr common::StatusCode kNdNotFound = 1100;
constexpr common::StatusCode kSdNotFound = 1200;

// Gives the filter offer one view over either drive type. The pointers refer into `drives`, so the
// result must not outlive that vector or any change to its size; the callers use it while their
// own list is still in scope.
template <typename T>
std::vector<const common::BlockDevice*> Devices(const std::vector<T>& drives) {
  std::vector<const common::BlockDevice*> out;
  for (const T& d : drives) out.push_back(&d);
  return out;
}

// The engine's NVMe drives, asked within the deadline on top of the request's context.
common::Result<std::vector<entity::NVMeDriveEntity>> ListNVMe(
    const usecases::NVMeDriveUsecase& usecase, const HttpContext& c) {
  // The new context derives from the request's, so the call ends at whichever comes first: the
  // request's own cancellation or the 5 seconds.
  auto [ctx, cancel] = services::Context::WithTimeout(c.Ctx(), kNVMeDeadline);
  auto result = usecase.GetList(ctx);
  // Cancelled only once the listing has returned: an earlier cancel would abort the call, and
  // leaving it out would hold the timer until the deadline.
  cancel();
  return result;
}

}  // namespace

NVMeDriveHandler::NVMeDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client)
    : ndUsecase(::tolvamgr::raid::resource::NVMeDriveRepo(std::move(client))) {}

void NVMeDriveHandler::GetNDList(HttpContext& c) {
  auto [drives, err] = ListNVMe(ndUsecase, c);
  if (err) {
    respond::Error(c, common::kGeneralErrorCode, err.Message());
    return;
  }
  std::vector<NVMeDriveInfo> rows;
  for (const entity::NVMeDriveEntity& nd : drives) rows.push_back(parseNVMeDrive(nd));
  // The engine lists in no fixed order; by NQN the page a browser sees stays the same.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const NVMeDriveInfo& a, const NVMeDriveInfo& b) { return a.Uuid < b.Uuid; });
  // The offer is built from the whole listing, not from the filtered page, so a model stays on
  // offer even when the current filter hides its drives.
  respond::ListWithFilter(c, rows, getDeviceFilterOptions(Devices(drives)));
}

void NVMeDriveHandler::NDListFilterOptions(HttpContext& c) {
  auto [drives, err] = ListNVMe(ndUsecase, c);
  if (err) {
    respond::Error(c, common::kGeneralErrorCode, err.Message());
    return;
  }
  respond::WithMetadata(c, getDeviceFilterOptions(Devices(drives)));
}

void NVMeDriveHandler::GetND(HttpContext& c) {
  auto [ctx, cancel] = services::Context::WithTimeout(c.Ctx(), kNVMeDeadline);
  // The single read sets up the same deadline itself, because ListNVMe covers only listings.
  auto [drive, err] = ndUsecase.GetByNQN(ctx, c.Param("nqn"));
  cancel();
  if (err) {
    // Only a missing target gets 1100; a timeout or another engine failure keeps the general code,
    // so a client can tell an absent drive from a failed request.
    respond::Error(c, usecases::isTargetNotFound(err) ? kNdNotFound : common::kGeneralErrorCode,
                   err.Message());
    return;
  }
  respond::WithMetadata(c, parseNVMeDrive(drive));
}

SCSIDriveHandler::SCSIDriveHandler(std::shared_ptr<quorvex::TolvaAPIClient> client)
    : sdUsecase(::tolvamgr::raid::resource::SCSIDriveRepo(std::move(client))) {}

namespace {

// Unlike ListNVMe this adds no deadline, so the listing is bound only by the request's own
// context.
common::Result<std::vector<entity::SCSIDriveEntity>> ListSCSI(
    const usecases::SCSIDriveUsecase& usecase, const HttpContext& c) {
  return usecase.GetSortedList(
      c.Ctx(), [](const entity::SCSIDriveEntity& a, const entity::SCSIDriveEntity& b) {
        // Paths compare as text, so /dev/sdaa comes before /dev/sdb.
        return a.DevPath < b.DevPath;
      });
}

}  // namespace

void SCSIDriveHandler::GetSDList(HttpContext& c) {
  auto [drives, err] = ListSCSI(sdUsecase, c);
  if (err) {
    respond::Error(c, common::kGeneralErrorCode, err.Message());
    return;
  }
  std::vector<SCSiDriveInfo> rows;
  for (const entity::SCSIDriveEntity& sd : drives) rows.push_back(parseSCSIDrive(sd));
  respond::ListWithFilter(c, rows, getDeviceFilterOptions(Devices(drives)));
}

void SCSIDriveHandler::SDListFilterOptions(HttpContext& c) {
  auto [drives, err] = ListSCSI(sdUsecase, c);
  if (err) {
    respond::Error(c, common::kGeneralErrorCode, err.Message());
    return;
  }
  respond::WithMetadata(c, getDeviceFilterOptions(Devices(drives)));
}

void SCSIDriveHandler::GetSD(HttpContext& c) {
  auto [drive, err] = sdUsecase.GetByWWID(c.Ctx(), c.Param("wwid"));
  if (err) {
    // The SCSI listing reports an unknown WWID as the manager's not-found status.
    const auto* status = err.As<common::MgrError>();
    // Either form of not-found leads to 1200. The null check must come first, since the error may
    // not carry a manager status at all.
    bool notFound = usecases::isTargetNotFound(err) ||
                    (status != nullptr && status->ErrStatus == common::ErrNotFound);
    respond::Error(c, notFound ? kSdNotFound : common::kGeneralErrorCode, err.Message());
    return;
  }
  respond::WithMetadata(c, parseSCSIDrive(drive));
}

}  // namespace tolvamgr::api::web::raid
