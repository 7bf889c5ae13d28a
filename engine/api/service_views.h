// The views of one TolvaService that the API areas declare, and the gate
// their common prologue runs on. This is the only code that reaches the
// service's private state; each operation sees only its own area's view.

#ifndef TOLVA_ENGINE_API_SERVICE_VIEWS_H_
#define TOLVA_ENGINE_API_SERVICE_VIEWS_H_

#include <memory>

#include "engine/api/cc_operations.h"
#include "engine/api/config_operations.h"
#include "engine/api/drive_group_operations.h"
#include "engine/api/event_operations.h"
#include "engine/api/identity_operations.h"
#include "engine/api/nvme_drive_list_operations.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/api/snapshot_operations.h"
#include "engine/api/virtual_drive_operations.h"

namespace tolva {

class ServiceGate;
class TolvaService;

class ServiceViews final : public IdentityService,
                           public EventService,
                           public SnapshotService,
                           public PhysicalDriveService,
                           public DriveListService,
                           public DriveGroupService,
                           public VirtualDriveService,
                           public CCService,
                           public ConfigService {
 public:
  explicit ServiceViews(TolvaService& service) : service_(service) {}

  // The service mutex and the activation guard.
  ServiceGate& gate();

  // IdentityService
  EngineIdentity identity() const override;
  bool service_active() const override;
  bool reboot_pending() const override;
  const std::shared_ptr<TolvaHandle>& kernel() const override;

  // EventService, PhysicalDriveService, DriveGroupService
  TolvaEventDB* event_db() override;

  // SnapshotService, PhysicalDriveService, CCService
  const std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>& physical_drives()
      const override;
  const std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& drive_groups() const override;
  const HotsparePool& hotspare_pool() const override;
  const uint8_t* ipc_page() const override;

  // PhysicalDriveService, DriveGroupService, ConfigService
  TolvaConfig& config() override;

  // PhysicalDriveService
  PhysicalDriveTable& physical_drives() override;
  HotsparePool& hotspares() override;
  DriveContext drive_context() override;
  DriveOs& drive_os() override;
  int save_config(const ConfigSnapshot& before) override;
  void notify_changed() override;

  // PhysicalDriveService, DriveListService
  std::set<std::string> system_drive_ids() override;

  // DriveListService
  bool holds_drive(const std::string& guid) override;

  // DriveGroupService
  std::map<int32_t, Group>& group_map() override;
  Drive find_drive(const std::string& guid) override;
  DriveGroupContext drive_group_context() override;
  bool has_cc_error(int32_t dg_id) override;
  void release_hotspares(int32_t dg_id) override;
  void prepare_before_launch(const Drive& drive) override;
  void clear_doorbell_after_stop(const Drive& drive) override;
  void destroy_after_relaunch(int32_t dg_id) override;
  int save_config_and_notify(const ConfigSnapshot& before) override;  // and CCService
  void restart_gpu_kernels() override;                                // and CCService

  // CCService, SnapshotService
  CCManager* cc_manager() override;
  std::shared_ptr<DriveLeds> drive_leds() override;

  // ConfigService (with config and save_config_and_notify)
  TolvaLedManager* led_configuration() override;

  // VirtualDriveService (with drive_groups, config and save_config_and_notify)
  PairingMap& cache_owners() override;
  PairingMap& caches() override;
  void SetArrivalActions(int32_t dg_id, int32_t vd_id, bool write_back, bool clean) override;
  void ClearCleanOnArrival(int32_t dg_id, int32_t vd_id) override;
  void ClearArrivalActions(int32_t dg_id, int32_t vd_id) override;

 private:
  TolvaService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_SERVICE_VIEWS_H_
