// PhysicalDriveDelete: drives outside every drive group leave the
// configuration, which is saved once, and then the drive table, under the
// service mutex; each one's metadata is then wiped, its object released and
// its controller given back to the inbox driver on a task of its own. When
// the save fails every drive stays.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/task_group.h"
#include "engine/platform/nvme_binding.h"
#include "engine/raid/hotspare_pool.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

void Refuse(tvapi::PhysicalDriveDeleteReply* reply, uint32_t pd_id, StatusCode code,
            const std::string& text) {
  spdlog::warn("DeletePD: {}", text);
  tvapi::FailedIDStatus* failed = reply->add_failed_pds();
  failed->set_id(pd_id);
  failed->set_code(static_cast<uint32_t>(code));
  failed->set_error_message(text);
}

}  // namespace

// Runs on a task of its own: owns the last reference to the drive.
int TearDownPhysicalDrive(std::shared_ptr<TolvaPhysicalDrive> drive) {
  const std::string guid = drive->guid();
  const bool nvme = drive->pd_type() == tvapi::PDT_NVME_PCI;
  // A drive that still carried a valid copy would bring its old
  // configuration back into a later engine.
  if (wipe_metadata(*drive) != 0) spdlog::warn("DeletePD: Failed to wipe metadata of {}", guid);
  drive.reset();
  if (nvme) unbind_nvme_by_nqn(guid);
  return 0;
}

Status PhysicalDriveOperations::PhysicalDriveDelete(
    const tvapi::PhysicalDriveDeleteParameter& parameter, tvapi::PhysicalDriveDeleteReply* reply) {
  TolvaConfig& config = service_.config();
  PhysicalDriveTable& drives = service_.physical_drives();
  std::vector<uint32_t> deleted;
  std::vector<std::string> guids;
  // The drives leave the saved configuration before they are wiped and
  // given back: when that save fails every one of them stays.
  const ConfigSnapshot before(config);
  for (uint32_t pd_id : parameter.pd_ids()) {
    const std::string pd = "PD" + std::to_string(pd_id);
    std::string guid;
    if (pd_id > INT32_MAX || config.GetPhysicalDriveGuid(static_cast<int32_t>(pd_id), &guid) != 0) {
      Refuse(reply, pd_id, StatusCode::kNotFound, pd + " not in tolva config");
      continue;
    }
    auto found = drives.find(guid);
    if (found == drives.end() || !found->second) {
      Refuse(reply, pd_id, StatusCode::kNotFound, pd + " not in physical_drives");
      continue;
    }
    if (found->second->flags() & tvapi::PDF_USED) {
      Refuse(reply, pd_id, StatusCode::kFailedPrecondition,
             pd + " is still used by DG" + std::to_string(found->second->dg_id()));
      continue;
    }
    // A drive named twice is deleted once; the second name finds no record.
    config.RemovePhysicalDrive(static_cast<int32_t>(pd_id));
    deleted.push_back(pd_id);
    guids.push_back(guid);
  }
  for (auto& [dg, spares] : *config.message().mutable_hotspares()) {
    auto* list = spares.mutable_pd_guids();
    for (const std::string& guid : guids)
      list->erase(std::remove(list->begin(), list->end(), guid), list->end());
  }
  if (service_.save_config(before) < 0) {
    service_.notify_changed();
    for (uint32_t pd_id : deleted) Refuse(reply, pd_id, StatusCode::kInternal, kConfigNotSavedText);
    return Status();
  }
  TaskGroup tasks;
  for (const std::string& guid : guids) {
    service_.hotspares().remove_pd(guid);
    auto found = drives.find(guid);
    std::shared_ptr<TolvaPhysicalDrive> drive = std::move(found->second);
    drives.erase(found);
    tasks.Run(
        [drive = std::move(drive)]() mutable { return TearDownPhysicalDrive(std::move(drive)); });
  }
  service_.hotspares().save(config.message().mutable_hotspares());
  tasks.WaitAll();
  service_.notify_changed();
  if (TolvaEventDB* events = service_.event_db()) {
    for (uint32_t pd_id : deleted)
      events->InsertEvent(kEventPdDeleted, {{"pd_id", std::to_string(pd_id)}});
  }
  return Status();
}

}  // namespace tolva
