// The views of one TolvaService that the API areas declare, and the gate
// their common prologue runs on. This is the only code that reaches the
// service's private state; each operation sees only its own area's view.

#ifndef TOLVA_ENGINE_API_SERVICE_VIEWS_H_
#define TOLVA_ENGINE_API_SERVICE_VIEWS_H_

#include <memory>

#include "engine/api/event_operations.h"
#include "engine/api/identity_operations.h"
#include "engine/api/nvme_drive_list_operations.h"
#include "engine/api/physical_drive_operations.h"
#include "engine/api/snapshot_operations.h"

namespace tolva {

class ServiceGate;
class TolvaService;

class ServiceViews final : public IdentityService,
                           public EventService,
                           public PhysicalDriveService,
                           public DriveListService,
                           public SnapshotService {
 public:
  explicit ServiceViews(TolvaService& service) : service_(service) {}

  // The service mutex and the activation guard.
  ServiceGate& gate();

  // IdentityService
  EngineIdentity identity() const override;
  bool service_active() const override;
  bool reboot_pending() const override;
  const std::shared_ptr<TolvaHandle>& kernel() const override;

  // EventService, PhysicalDriveService
  TolvaEventDB* event_db() override;

  // PhysicalDriveService
  TolvaConfig& config() override;
  PhysicalDriveTable& physical_drives() override;
  HotsparePool& hotspares() override;
  DriveContext drive_context() override;
  DriveOs& drive_os() override;
  void save_config() override;
  void notify_changed() override;

  // PhysicalDriveService, DriveListService
  std::set<std::string> system_drive_ids() override;

  // DriveListService
  bool holds_drive(const std::string& guid) override;

  // PhysicalDriveService, SnapshotService
  const DriveGroupTable& drive_groups() const override;
  const uint8_t* ipc_page() const override;

  // SnapshotService
  const PhysicalDriveTable& physical_drives() const override;
  const HotsparePool& hotspare_pool() const override;

 private:
  TolvaService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_SERVICE_VIEWS_H_
