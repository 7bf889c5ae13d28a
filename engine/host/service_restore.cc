// Init's restore of the configured RAID objects: the physical drives in
// parallel, then the drive groups with their virtual drives, then the
// stripe-cache pairings. An object puts its undo on the service clean-up list
// the moment it exists, so a failed Init stops and releases exactly what it
// brought up.

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/host/config_records.h"
#include "engine/host/config_store.h"
#include "engine/host/protected_sed_key.h"
#include "engine/host/service_state.h"
#include "engine/host/settings.h"
#include "engine/host/task_group.h"
#include "engine/raid/block_path_policy.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"
#include "engine/raid/platform_drive_os.h"
#include "engine/raid/platform_virtual_drive_os.h"

namespace tolva {
namespace {

// The keys of a protobuf map in ascending order (its own order is none).
template <typename Map>
std::vector<typename Map::key_type> SortedKeys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Packs a group and a virtual drive id into one map key, the group in the upper 16 bits: DG2/VD3
// gives 0x20003, or 131075. Readers undo it with key >> 16 and key & 0xFFFF, so vd_id must stay
// within 0..65535 or it would spill into the group's bits.
int32_t VdKey(int32_t dg_id, int32_t vd_id) {
  return dg_id << 16 | vd_id;
}

}  // namespace

// Fills the two contexts that create_physical_drive and TolvaDriveGroup::create take, so it has to
// run before any drive or group is restored. Drives and groups share one reporter.
void TolvaService::PrepareRaidContexts() {
  State& s = *state_;
  TolvaServerConfig settings;
  auto reporter = std::make_shared<ServiceDriveReporter>(s.event_db, s.notifier);

  std::string block_dir = settings.GetString(kBlockFileDirSetting);
  if (block_dir.empty()) block_dir = default_block_file_dir();
  DriveContext& drives = s.drive_context;
  drives.kernel_channel = s.kernel;
  drives.dma_space = s.dma_space;
  drives.gpu_device = s.gpu_device;
  drives.led_manager = s.led_manager;
  drives.ipc_page = s.ipc_page;
  drives.reporter = reporter;
  drives.os = std::make_shared<PlatformDriveOs>(block_dir);
  drives.settings.all_auto_dblfwd = settings.GetBool("all_auto_dblfwd");
  drives.settings.intel_auto_dblfwd = settings.GetBool("intel_auto_dblfwd");
  drives.settings.hold_pd_handle = settings.GetBool("hold_pd_handle");
  drives.clock = s.clock;

  DriveGroupContext& groups = s.group_context;
  groups.kernel_channel = s.kernel;
  groups.ipc_page = s.ipc_page;
  groups.reporter = reporter;
  groups.os = std::make_shared<PlatformVirtualDriveOs>();
  groups.checks = std::make_shared<ServiceGroupChecks>(s.cc_manager);
  groups.clock = s.clock;
  // Released with the GPU steps they point into.
  s.cleaner.Add([&s] {
    // The capture stays valid after this method returns because s refers to *state_, not to a
    // local. Assigning empty contexts drops the shared references they hold.
    s.drive_context = DriveContext();
    s.group_context = DriveGroupContext();
  });
}

int TolvaService::RestorePhysicalDrives() {
  State& s = *state_;
  // Whatever the tasks enter is released again by a later failure or Stop.
  s.cleaner.Add([this] { ReleasePhysicalDrives(); });

  auto& records = *s.config->message().mutable_pd_map_v3();
  std::mutex restore_mutex;
  TaskGroup tasks;
  for (int32_t id : SortedKeys(records)) {
    tvapi::PhysicalDriveConfig& record = records.at(id);
    // The tasks hold references to the map's records and to the local mutex. The map must
    // therefore not change, nor this method return, before WaitAll.
    tasks.Run(
        [this, &record, &restore_mutex] { return RestorePhysicalDrive(record, restore_mutex); });
  }
  int result = tasks.WaitAll();
  if (result < 0) {
    spdlog::error("Initialize failed: some PD got error: {}", result);
    return result;
  }
  // Written back only once the tasks are done and none has failed; after a failure the records
  // keep their configured values.
  for (const auto& [guid, drive] : s.physical_drives)
    s.config->UpdatePhysicalDrive(DriveUpdateOf(*drive));
  return 0;
}

// Creates the drive object outside the lock, so slow drives come up side by side; the metadata
// check and the entry into the shared map then run one drive at a time under restore_mutex.
int TolvaService::RestorePhysicalDrive(const tvapi::PhysicalDriveConfig& record,
                                       std::mutex& restore_mutex) {
  State& s = *state_;
  // The decoded key goes to the drive object alone, never back into the
  // configuration that is saved and copied onto the drives.
  tvapi::PhysicalDriveConfig keyed = record;
  keyed.set_sed_key(s.config->GetSedKey(record.guid(), 0));
  std::shared_ptr<TolvaPhysicalDrive> drive = create_physical_drive(s.drive_context, keyed);
  // Placed before the null test so that the key copy is dealt with on the failure path too.
  ForgetSedKey(keyed.mutable_sed_key());
  if (!drive) {
    spdlog::error("Failed to initialize PD{}", record.pd_id());
    return -5;
  }
  const tvapi::TolvaConfig& config = s.config->message();
  std::lock_guard lock(restore_mutex);
  check_metadata(*drive, config.config_epoch(), config.uuid_high(), config.uuid_low(),
                 [&drive] { drive->mark_offline(); });
  // Tested after check_metadata, whose callback can still change the drive's state. A drive in no
  // group has a negative dg_id and gets no missing light.
  if (drive->state() == tvapi::PDS_MISSING && drive->pd_type() == tvapi::PDT_NVME_PCI &&
      drive->dg_id() >= 0) {
    spdlog::info("PD{} is missing during init, light missing LED", drive->pd_id());
    s.led_manager->set_led_by_pd_state(drive->led_descriptor());
  }
  // emplace keeps the entry that is already there, so of two records with one guid the task that
  // takes the lock first wins. The other drive object is let go here, and the restore still
  // succeeds.
  if (!s.physical_drives.emplace(record.guid(), drive).second)
    spdlog::error("PD{}: guid {} is configured twice; left out", record.pd_id(), record.guid());
  return 0;
}

// Gives each drive its own task, so releases run in parallel, and returns only after WaitAll. The
// spare pool and both doorbell lists are emptied first because they share ownership: with a
// reference left there, the reset in the task would not be the last one.
void TolvaService::ReleasePhysicalDrives() {
  State& s = *state_;
  // Nothing else may keep a drive alive past its release thread.
  s.hotspares = HotsparePool();
  s.pending_doorbell_setup.clear();
  s.pending_doorbell_clear.clear();
  TaskGroup releases;
  for (auto& [guid, drive] : s.physical_drives)
    releases.Run([drive = std::move(drive)]() mutable {
      drive.reset();
      return 0;
    });
  // Only moved-from, null pointers are left in the map by now; the tasks own the drives.
  s.physical_drives.clear();
  releases.WaitAll();
}

// Needs the physical drives in place, since members are looked up by guid. Groups come up one by
// one in ascending id, and the first failure ends the loop; groups already started are left to the
// clean-up list.
int TolvaService::RestoreDriveGroups() {
  const auto& records = state_->config->message().dg_map();
  for (int32_t id : SortedKeys(records))
    if (int result = RestoreDriveGroup(records.at(id)); result < 0) return result;
  return 0;
}

int TolvaService::RestoreDriveGroup(const tvapi::DriveGroupConfig& record) {
  State& s = *state_;
  const int32_t dg_id = record.dg_id();
  // One slot for each record entry. Map keys are unique, so if every index passes the range check
  // below, no slot stays null. With two members at indexes 0 and 2, the 2 is outside 0..1 and the
  // restore fails with -22.
  std::vector<TolvaDriveGroup::Drive> members(record.physical_drives_map_size());
  for (int32_t index : SortedKeys(record.physical_drives_map())) {
    const std::string& guid = record.physical_drives_map().at(index);
    auto drive = s.physical_drives.find(guid);
    if (drive == s.physical_drives.end()) {
      spdlog::error("Device not found: guid = {}", guid);
      return -5;
    }
    if (index < 0 || static_cast<size_t>(index) >= members.size()) {
      spdlog::error("DG{}: member index {} outside 0..{}", dg_id, index, members.size() - 1);
      return -22;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
    members[index] = drive->second;
  }

  auto group = TolvaDriveGroup::create(s.group_context, dg_id, record.mode(), record.block_num(),
                                       members, record.flags(), record.uuid(), record.sync_pos(),
                                       record.init_type(), record.rebuild_speed());
  // Stands when create returns no group; otherwise the result of start() replaces it.
  int result = -22;
  if (group) {
    group->set_rebuild_speed(record.rebuild_speed());
    result = group->start();
  }
  if (result < 0) {
    spdlog::error("Failed to create DG{}: {}", dg_id, result);
    return result;
  }
  // Running in the kernel from here on: a later failure stops it again.
  s.drive_groups[dg_id] = group;
  // Captures the id rather than the group, so the clean-up entry neither keeps the group alive nor
  // acts on one that has left the map.
  s.cleaner.Add([this, dg_id] { StopRestoredGroup(dg_id); });

  // Queues the members in service for ServiceGpuModel::PrepareDrives, which sets up their
  // doorbells and then empties the list.
  for (const auto& member : group->members())
    if (member->state() == tvapi::PDS_ONLINE || member->state() == tvapi::PDS_REBUILD)
      s.pending_doorbell_setup.push_back(member);

  const auto& vds = record.virtual_drives_map();
  // Ids are expected to run from 0 without gaps. An absent one is logged and skipped, and does not
  // fail the group.
  for (int32_t vd_id = 0; static_cast<size_t>(vd_id) < vds.size(); ++vd_id) {
    auto vd_record = vds.find(vd_id);
    if (vd_record == vds.end()) {
      spdlog::error("DG{}: no VD{} among its {} virtual drives", dg_id, vd_id, vds.size());
      continue;
    }
    TolvaVirtualDrive* vd = group->create_vd(vd_record->second);
    // A negative cache_dg_vd_id means no stripe cache. Otherwise it is a key in VdKey's form, and
    // only noted here, because the cache may belong to a group that is not restored yet;
    // PairCaches resolves it.
    if (vd && vd_record->second.cache_dg_vd_id() >= 0)
      s.caches_by_cache_drive[vd_record->second.cache_dg_vd_id()] = vd;
  }
  s.config->UpdateDriveGroup(GroupUpdateOf(*group));
  return 0;
}

void TolvaService::StopRestoredGroup(int32_t dg_id) {
  State& s = *state_;
  auto it = s.drive_groups.find(dg_id);
  if (it == s.drive_groups.end()) return;  // Stop has taken it down already
  // This copy keeps the group and its virtual drives alive until the method ends. The cache maps
  // hold plain pointers to such drives and are read through below, so their entries have to go
  // before the group does.
  std::shared_ptr<TolvaDriveGroup> group = it->second;
  for (auto& [vd_id, vd] : group->virtual_drives()) {
    if (vd.started()) vd.stop();
  }
  group->stop();
  for (auto cache = s.caches_by_cache_drive.begin(); cache != s.caches_by_cache_drive.end();) {
    // A pairing can span two groups, so it is dropped if either side is in this one: the key names
    // the cache drive's group, the value is the data drive.
    bool involved = (cache->first >> 16) == dg_id || cache->second->dg_id() == dg_id;
    cache = involved ? s.caches_by_cache_drive.erase(cache) : std::next(cache);
  }
  for (auto cache = s.caches_by_data_drive.begin(); cache != s.caches_by_data_drive.end();) {
    // The same test with the roles swapped: here the key names the data drive and the value is the
    // cache.
    bool involved = (cache->first >> 16) == dg_id || cache->second->dg_id() == dg_id;
    cache = involved ? s.caches_by_data_drive.erase(cache) : std::next(cache);
  }
  s.drive_groups.erase(it);
}

// Has to run after all groups are restored, since a data drive's cache can sit in a group with a
// higher id.
void TolvaService::PairCaches() {
  State& s = *state_;
  for (auto entry = s.caches_by_cache_drive.begin(); entry != s.caches_by_cache_drive.end();) {
    const int32_t key = entry->first;
    TolvaVirtualDrive* data = entry->second;
    TolvaVirtualDrive* cache = nullptr;
    if (auto group = s.drive_groups.find(key >> 16); group != s.drive_groups.end())
      cache = group->second->find_vd(key & 0xFFFF);
    if (!cache) {
      spdlog::error("DG{}/VD{}: its stripe cache DG{}/VD{} does not exist", data->dg_id(),
                    data->vd_id(), key >> 16, key & 0xFFFF);
      // The data drive stays up without a cache. erase returns the next entry, so the loop must
      // not advance again.
      entry = s.caches_by_cache_drive.erase(entry);
      continue;
    }
    data->set_cache_child(cache);
    cache->set_cache_parent(data);
    // Adds the reverse lookup. For data drive DG0/VD1 with its cache at DG1/VD0, the first map has
    // key 65536 leading to the data drive, and this one has key 1 leading to the cache.
    s.caches_by_data_drive[VdKey(data->dg_id(), data->vd_id())] = cache;
    ++entry;
  }
}

}  // namespace tolva
