// PhysicalDriveCreate: each entry is checked in the calling thread (which
// holds the service mutex), given a record and an id, and then probed and
// brought up on a task of its own, outside every lock; a drive that comes up
// is filed, saved and announced under the request mutex.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/api/config_not_saved.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/nvme_capabilities.h"
#include "engine/host/protected_sed_key.h"
#include "engine/host/task_group.h"
#include "engine/platform/nvme_query.h"
#include "engine/platform/text.h"
#include "engine/platform/volumes.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 20000;
constexpr int kMaxPhysicalDrives = 32;

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One entry refused: logged, and its code and text in its result.
void Refuse(tvapi::PhysicalDriveCreateResult* result, StatusCode code, const std::string& text) {
  spdlog::warn("PDCreate: {}", text);
  result->set_code(static_cast<int32_t>(code));
  result->set_error_message(text);
}

// What one entry names.
struct Resolved {
  std::string guid;
  std::string dev_path;
  int32_t pd_type = tvapi::PDT_UNKNOWN;
  uint32_t timeout_ms = kDefaultTimeoutMs;
  bool held = false;  // already in the drive table
};

class CreateRequest {
 public:
  CreateRequest(PhysicalDriveService& service, const tvapi::PhysicalDriveCreateParameter& parameter,
                tvapi::PhysicalDriveCreateReply* reply)
      : service_(service), parameter_(parameter), reply_(reply) {}

  void Run() {
    system_ids_ = service_.system_drive_ids();
    disks_listed_ = service_.drive_os().list_disks(&disks_) == 0;
    context_ = service_.drive_context();
    // Results are added before any task starts: the tasks write only into
    // their own entry and the reply does not grow while they run.
    for (int i = 0; i < parameter_.nvme_devs_size(); ++i) reply_->add_pds()->set_pd_id(-1);
    for (int i = 0; i < parameter_.nvme_devs_size(); ++i) Admit(i);
    tasks_.WaitAll();
  }

 private:
  // Checks entry `i` and, when it passes, records it and starts its task.
  void Admit(int i) {
    tvapi::PhysicalDriveCreateResult* result = reply_->mutable_pds(i);
    const std::string entry = Trim(parameter_.nvme_devs(i));
    result->set_reqname(entry);
    Resolved drive;
    if (!Resolve(entry, result, &drive)) return;
    if (!Check(drive, result)) return;

    std::unique_lock lock(request_mutex_);
    if (service_.physical_drives().count(drive.guid) != 0) {
      lock.unlock();
      Refuse(result, StatusCode::kAlreadyExists,
             "Device " + drive.guid + " has already been created");
      return;
    }
    uint32_t flags = 0;
    if (parameter_.door_bell_forward()) flags |= tvapi::PDF_DBLFWD;
    if (parameter_.no_metadata()) flags |= tvapi::PDF_NO_METADATA;
    int32_t requested = i < parameter_.pd_ids_size() ? parameter_.pd_ids(i) : -1;
    int pd_id = service_.config().AddPhysicalDrive(
        drive.guid, drive.pd_type, flags, requested, drive.timeout_ms,
        parameter_.restricted_size() / 512, parameter_.uuid());
    if (pd_id < 0) {
      lock.unlock();
      if (pd_id == -28) {
        Refuse(result, StatusCode::kResourceExhausted,
               "Exceed max PD number: " + std::to_string(kMaxPhysicalDrives));
      } else {
        Refuse(result, StatusCode::kInvalidArgument, "Invalid PD id " + std::to_string(requested));
      }
      return;
    }
    pending_.insert(pd_id);
    lock.unlock();
    tasks_.Run([this, pd_id, guid = drive.guid, result] {
      BringUp(pd_id, guid, result);
      return 0;
    });
  }

  // Identifier, kind and device path of the entry; false when it names no
  // drive, or a drive already named earlier in this request.
  bool Resolve(const std::string& entry, tvapi::PhysicalDriveCreateResult* result,
               Resolved* drive) {
    if (is_device_path(entry)) {
      int kind = 0;
      drive->dev_path = entry;
      if (parse_disk_path(entry, &drive->guid, &kind) < 0) {
        Refuse(result, StatusCode::kNotFound, "Invalid device path " + entry);
        return false;
      }
      drive->pd_type = kind == kDiskKindNvme ? tvapi::PDT_NVME_PCI : tvapi::PDT_SCSI;
    } else if (Holds(entry)) {
      // A taken NVMe drive has left the inbox driver's disks: without this
      // it would be answered as an unknown identifier.
      drive->guid = entry;
      drive->held = true;
    } else {
      drive->guid = entry;
      if (entry.empty() || resolve_wwid(service_.drive_os(), entry, &drive->dev_path,
                                        &drive->pd_type, disks_listed_ ? &disks_ : nullptr) < 0) {
        drive->guid.clear();
        Refuse(result, StatusCode::kNotFound, "Invalid GUID " + entry);
        return false;
      }
    }
    result->set_guid(drive->guid);
    if (!named_.insert(drive->guid).second) {
      Refuse(result, StatusCode::kFailedPrecondition,
             "Device " + drive->guid + " is being created (duplicated operation).");
      return false;
    }
    return true;
  }

  // The drive may be taken: not the system drive, no volume on it, a block
  // path the engine may overwrite, a controller the GPU queues can use.
  bool Check(Resolved& drive, tvapi::PhysicalDriveCreateResult* result) {
    if (drive.held) return true;  // answered when it is recorded
    if (system_ids_.count(drive.guid) != 0) {
      Refuse(result, StatusCode::kFailedPrecondition,
             "Device " + drive.guid + " is used by rootfs.");
      return false;
    }
    // Only disks carry volumes; a drive file or a fake drive has none. A
    // replacement drive is checked too: it is overwritten like any other.
    if (is_device_path(drive.dev_path) && disk_has_volume(drive.dev_path)) {
      Refuse(result, StatusCode::kFailedPrecondition, "Device " + drive.guid + " is busy");
      return false;
    }
    // Every byte of a block drive is the engine's: its path must name an
    // unused disk or a file in the drive-file folder, whatever the caller says.
    if (drive.pd_type == tvapi::PDT_GENERIC_BLK &&
        (drive.dev_path.empty() || !service_.drive_os().block_path_allowed(drive.dev_path))) {
      Refuse(result, StatusCode::kFailedPrecondition,
             "Device " + drive.guid + " is not allowed to back a drive");
      return false;
    }
    if (drive.pd_type != tvapi::PDT_NVME_PCI) {
      drive.timeout_ms = kDefaultTimeoutMs;
      return true;
    }
    std::string nqn, model, serial, firmware, transport;
    uint64_t capacity = 0;
    NvmeCtrlLimits limits{};
    if (tolva_os_nvme_get_info(drive.dev_path, &nqn, &model, &serial, &firmware, &capacity,
                               &transport, &limits) != 0) {
      Refuse(result, StatusCode::kFailedPrecondition,
             "Can not get device info for " + drive.dev_path);
      return false;
    }
    if (std::string reason = CheckNvmeCapabilities(limits); !reason.empty()) {
      Refuse(result, StatusCode::kFailedPrecondition, "nvme " + drive.dev_path + " " + reason);
      return false;
    }
    drive.timeout_ms = limits.reserved1 != 0 ? limits.reserved1 : kDefaultTimeoutMs;
    return true;
  }

  // The records of the other entries whose drives are still being brought
  // up leave the configuration while one drive is saved: the file holds only
  // drives answered as created, whatever becomes of the others. Called under
  // the request mutex.
  std::vector<tvapi::PhysicalDriveConfig> SetAsideUnfiled() {
    std::vector<tvapi::PhysicalDriveConfig> records;
    TolvaConfig& config = service_.config();
    for (int pd_id : pending_) {
      records.push_back(config.message().pd_map_v3().at(pd_id));
      config.RemovePhysicalDrive(pd_id);
    }
    return records;
  }

  // Nothing changes a record between its entry's admission and its own
  // filing, so adding it anew with its id and uuid restores it as it was.
  void PutBack(std::vector<tvapi::PhysicalDriveConfig>* records) {
    for (tvapi::PhysicalDriveConfig& record : *records) {
      service_.config().AddPhysicalDrive(record.guid(), record.pd_type(), record.flags(),
                                         record.pd_id(), record.timeout_ms(),
                                         record.restricted_nr_sects(), record.uuid());
      ForgetSedKey(record.mutable_sed_key());
    }
    records->clear();
  }

  bool Holds(const std::string& guid) {
    std::lock_guard lock(request_mutex_);
    return service_.physical_drives().count(guid) != 0;
  }

  // The task of one recorded drive: probe it without a lock, then file it.
  void BringUp(int pd_id, const std::string& guid, tvapi::PhysicalDriveCreateResult* result) {
    tvapi::PhysicalDriveConfig record;
    {
      std::lock_guard lock(request_mutex_);
      record = service_.config().message().pd_map_v3().at(pd_id);
    }
    std::shared_ptr<TolvaPhysicalDrive> drive = create_physical_drive(context_, record);
    ForgetSedKey(record.mutable_sed_key());  // the drive object has its own copy

    std::unique_lock lock(request_mutex_);
    pending_.erase(pd_id);
    if (!drive || drive->state() == tvapi::PDS_MISSING) {
      std::string text = "Failed to create PD with \"" + guid + "\"";
      spdlog::warn("PDCreate: {}", text);
      result->set_code(static_cast<int32_t>(StatusCode::kFailedPrecondition));
      result->set_error_message(text);
      service_.config().RemovePhysicalDrive(pd_id);
      lock.unlock();
      drive.reset();
      return;
    }
    TolvaConfig& config = service_.config();
    std::vector<tvapi::PhysicalDriveConfig> unfiled = SetAsideUnfiled();
    const ConfigSnapshot before(config);
    config.UpdatePhysicalDrive(
        {pd_id, drive->dg_id(), drive->flags(), drive->rebuild_pos(), drive->timeout_ms()});
    if (drive->pd_type() == tvapi::PDT_NVME_PCI)
      config.SetPhysicalDriveSlot(pd_id, static_cast<uint32_t>(drive->slot_bdf()));
    service_.physical_drives()[guid] = drive;
    // A replacement saves the new drive once, together with its place in the
    // group: saved alone here, the file would keep a drive its group does not
    // name should the replacement's own save fail.
    const bool saved = parameter_.replace() || service_.save_config(before) >= 0;
    PutBack(&unfiled);
    if (!saved) {
      // Not taken over: the saved configuration does not hold it. It goes
      // as a deleted drive does, back to the inbox driver, where a new
      // request finds it again.
      spdlog::warn("PDCreate: {}: {}", guid, kConfigNotSavedText);
      result->set_code(static_cast<int32_t>(StatusCode::kInternal));
      result->set_error_message(kConfigNotSavedText);
      service_.physical_drives().erase(guid);
      config.RemovePhysicalDrive(pd_id);
      lock.unlock();
      TearDownPhysicalDrive(std::move(drive));
      return;
    }
    service_.notify_changed();
    // A replacement announces its new drive itself, once its save holds it.
    TolvaEventDB* events = parameter_.replace() ? nullptr : service_.event_db();
    if (events) events->InsertEvent(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
    result->set_code(0);
    result->set_pd_id(pd_id);
    result->set_pd_uuid(config.message().pd_map_v3().at(pd_id).uuid());
  }

  PhysicalDriveService& service_;
  const tvapi::PhysicalDriveCreateParameter& parameter_;
  tvapi::PhysicalDriveCreateReply* reply_;
  std::set<std::string> system_ids_;
  DiskList disks_;
  bool disks_listed_ = false;
  DriveContext context_;
  std::set<std::string> named_;  // identifiers of earlier entries
  std::mutex request_mutex_;
  std::set<int> pending_;  // ids recorded but not yet filed; under the request mutex
  TaskGroup tasks_;        // last: joined before the members above go
};

}  // namespace

Status PhysicalDriveOperations::PhysicalDriveCreate(
    const tvapi::PhysicalDriveCreateParameter& parameter, tvapi::PhysicalDriveCreateReply* reply) {
  CreateRequest(service_, parameter, reply).Run();
  return Status();
}

}  // namespace tolva
