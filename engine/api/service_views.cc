/*
 * Gives the operations their access to the service's private state, so that they need not know
 * TolvaService itself. Most methods hand out references or raw pointers into that state, not
 * copies, and none of them takes the service mutex in its own body; holding it for as long as the
 * result is used is up to the caller. The rest pass a change on to the service, queue work for
 * later or build a context from the current state.
 */
#include "engine/api/service_views.h"

#include "engine/host/cc_manager.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/pending_disk_actions.h"
#include "engine/host/service_adapters.h"
#include "engine/host/service_state.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/led_manager.h"
#include "engine/platform/volumes.h"
#include "engine/raid/block_path_policy.h"
#include "engine/raid/metadata_region.h"
#include "engine/raid/physical_drive.h"
#include "engine/raid/platform_drive_os.h"
#include "engine/raid/platform_virtual_drive_os.h"

namespace tolva {

ServiceGate& ServiceViews::gate() {
  return service_.state_->gate;
}

EngineIdentity ServiceViews::identity() const {
  return service_.state_->identity();
}

bool ServiceViews::service_active() const {
  return service_.state_->gate.service_active();
}

bool ServiceViews::reboot_pending() const {
  return service_.state_->gate.reboot_pending();
}

// Returns the state's own pointer by reference; a caller that must keep the channel across a
// change of state has to copy it.
const std::shared_ptr<TolvaHandle>& ServiceViews::kernel() const {
  return service_.state_->kernel;
}

// Null when the state has no event database. The state remains the owner.
TolvaEventDB* ServiceViews::event_db() {
  return service_.state_->event_db.get();
}

const std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>& ServiceViews::physical_drives()
    const {
  return service_.state_->physical_drives;
}

const std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& ServiceViews::drive_groups() const {
  return service_.state_->drive_groups;
}

const HotsparePool& ServiceViews::hotspare_pool() const {
  return service_.state_->hotspares;
}

const uint8_t* ServiceViews::ipc_page() const {
  return service_.state_->ipc_page;
}

// The pointer is dereferenced without a test, so the configuration must already be loaded;
// drive_os() has the same precondition for its object.
TolvaConfig& ServiceViews::config() {
  return *service_.state_->config;
}

PhysicalDriveTable& ServiceViews::physical_drives() {
  return service_.state_->physical_drives;
}

HotsparePool& ServiceViews::hotspares() {
  return service_.state_->hotspares;
}

DriveOs& ServiceViews::drive_os() {
  return *service_.state_->drive_context.os;
}

// Returned by value: a later change to the state's context does not show in a copy already taken.
DriveContext ServiceViews::drive_context() {
  return service_.state_->drive_context;
}

int ServiceViews::save_config(const ConfigSnapshot& before) {
  return service_.SaveConfigOrRestore(before);
}

// Names all four kinds whatever actually changed, so callers need not work out which listings are
// affected.
void ServiceViews::notify_changed() {
  service_.state_->notifier->Notify(
      {tvapi::TOLVA_PD, tvapi::TOLVA_DG, tvapi::TOLVA_VD, tvapi::TOLVA_CC});
}

std::set<std::string> ServiceViews::system_drive_ids() {
  return get_system_drive_ids();
}

bool ServiceViews::holds_drive(const std::string& guid) {
  return service_.state_->physical_drives.count(guid) != 0;
}

std::map<int32_t, DriveGroupService::Group>& ServiceViews::group_map() {
  return service_.state_->drive_groups;
}

// Null for an unknown guid. The lookup uses find, since indexing the map would insert an empty
// entry.
DriveGroupService::Drive ServiceViews::find_drive(const std::string& guid) {
  const auto& drives = service_.state_->physical_drives;
  auto found = drives.find(guid);
  return found == drives.end() ? nullptr : found->second;
}

// This map is keyed by cache drive and the one behind caches() by data drive. Both have the same
// type, so the compiler does not notice when they are mixed up.
VirtualDriveService::PairingMap& ServiceViews::cache_owners() {
  return service_.state_->caches_by_cache_drive;
}

VirtualDriveService::PairingMap& ServiceViews::caches() {
  return service_.state_->caches_by_data_drive;
}

// `clean` counts only together with write_back. With write_back false and clean true, whatever was
// pending for the pair of ids is cleared, so nothing left from an earlier drive with these ids
// applies to the new one.
void ServiceViews::SetArrivalActions(int32_t dg_id, int32_t vd_id, bool write_back, bool clean) {
  // Every new virtual drive's disk gets its write cache turned on.
  if (write_back) {
    SetPendingDiskActions(dg_id, vd_id, clean);
  } else {
    ClearPendingDiskActions(dg_id, vd_id);
  }
}

void ServiceViews::ClearCleanOnArrival(int32_t dg_id, int32_t vd_id) {
  ClearPendingDiskClean(dg_id, vd_id);
}

void ServiceViews::ClearArrivalActions(int32_t dg_id, int32_t vd_id) {
  ClearPendingDiskActions(dg_id, vd_id);
}

// Builds a new context on each call, with its own reporter, OS and checks objects. The kernel
// channel and the page pointer are taken as they stand now, so a context kept for long does not
// follow a later change in the state.
DriveGroupContext ServiceViews::drive_group_context() {
  TolvaService::State& s = *service_.state_;
  DriveGroupContext context;
  context.kernel_channel = s.kernel;
  context.ipc_page = s.ipc_page;
  context.reporter = std::make_shared<ServiceDriveReporter>(s.event_db, s.notifier);
  context.os = std::make_shared<PlatformVirtualDriveOs>();
  context.checks = std::make_shared<ServiceGroupChecks>(s.cc_manager);
  context.clock = s.clock;
  return context;
}

// Without a manager the answer is false, the same as for a group with no error.
bool ServiceViews::has_cc_error(int32_t dg_id) {
  const auto& manager = service_.state_->cc_manager;
  return manager && manager->HasCCError(dg_id);
}

void ServiceViews::release_hotspares(int32_t dg_id) {
  TolvaService::State& s = *service_.state_;
  // The group has to leave the pool before the pool is saved, or the saved map would still name
  // it.
  s.hotspares.remove_dg(dg_id);
  // A spare kept dedicated to a gone id in the saved map would serve the
  // next group that takes the id after a restart.
  s.hotspares.save(s.config->message().mutable_hotspares());
}

// Only queues the drive; the setup itself is not done by the time this returns.
// clear_doorbell_after_stop works the same way with its own list.
void ServiceViews::prepare_before_launch(const Drive& drive) {
  service_.state_->pending_doorbell_setup.push_back(drive);
}

void ServiceViews::clear_doorbell_after_stop(const Drive& drive) {
  service_.state_->pending_doorbell_clear.push_back(drive);
}

// Without a GPU thread nothing is queued and the id is simply dropped.
void ServiceViews::destroy_after_relaunch(int32_t dg_id) {
  // Only kickers, which hold the service mutex, touch the list.
  if (service_.state_->gpu_thread)
    service_.state_->gpu_thread->state().pending_destroy.push_back(dg_id);
}

int ServiceViews::save_config_and_notify(const ConfigSnapshot& before) {
  int result = service_.SaveConfigOrRestore(before);
  // Sent whether or not the save succeeded; the caller still gets the result of the save.
  notify_changed();
  return result;
}

void ServiceViews::restart_gpu_kernels() {
  service_.KickGpuThread(false);
}

CCManager* ServiceViews::cc_manager() {
  return service_.state_->cc_manager.get();
}

std::shared_ptr<DriveLeds> ServiceViews::drive_leds() {
  return service_.state_->led_manager;
}

// Null when there is no LED object or when it is another kind of DriveLeds than SlotLeds. The
// local pointer ends with the call, so the result relies on the state still holding the object.
TolvaLedManager* ServiceViews::led_configuration() {
  auto leds = std::dynamic_pointer_cast<SlotLeds>(service_.state_->led_manager);
  return leds ? &leds->manager() : nullptr;
}

}  // namespace tolva
