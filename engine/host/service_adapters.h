// What the runtime drives and drive groups report to and ask of the service
// around them: events and change marks go to the service's event database
// and notifier; the consistency check a group sees is the check manager's;
// the manager reads the GPU's check events; LED calls go to the process's
// drive-slot LED manager.

#ifndef TOLVA_ENGINE_HOST_SERVICE_ADAPTERS_H_
#define TOLVA_ENGINE_HOST_SERVICE_ADAPTERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/host/cc_manager.h"
#include "engine/platform/led_manager.h"
#include "engine/raid/drive_environment.h"
#include "engine/raid/drive_group_context.h"

namespace tolva {

class GPUDevice;
class ResourceUpdateNotifier;
class TolvaEventDB;

class ServiceDriveReporter : public DriveReporter {
 public:
  // Either may be empty: its reports are then dropped.
  ServiceDriveReporter(std::shared_ptr<TolvaEventDB> events,
                       std::shared_ptr<ResourceUpdateNotifier> notifier)
      : events_(std::move(events)), notifier_(std::move(notifier)) {}

  void record_event(uint64_t code, const std::map<std::string, std::string>& keys) override;
  void mark_pd_changed() override;

 private:
  const std::shared_ptr<TolvaEventDB> events_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
};

class ServiceGroupChecks : public GroupCheckView {
 public:
  explicit ServiceGroupChecks(std::shared_ptr<CCManager> manager) : manager_(std::move(manager)) {}

  bool running_check(int32_t dg_id, uint8_t* policy, uint64_t* position) override;
  void clear_cc_error(int32_t dg_id) override;

 private:
  const std::shared_ptr<CCManager> manager_;
};

class GpuCheckEvents : public CheckEventSource {
 public:
  explicit GpuCheckEvents(GPUDevice* gpu) : gpu_(gpu) {}

  int fetch_event_list(uint32_t* count, const uint64_t** events) override;
  int clear_event_list(uint32_t count) override;

 private:
  GPUDevice* const gpu_;
};

class NoSlotLeds : public DriveLeds {
 public:
  void query_led_register(uint64_t /*slot_bdf*/, int32_t /*slot*/) override {}
  int find_slot_by_bdf(uint64_t /*slot_bdf*/, int32_t* /*slot*/) override { return -2; }
  void locate(const LedDescriptor& /*led*/) override {}
  void set_led_by_pd_state(const LedDescriptor& /*led*/) override {}
  void remove_slot(const LedDescriptor& /*led*/) override {}
};

// The drives' LED calls on the LED manager.
class SlotLeds : public DriveLeds {
 public:
  explicit SlotLeds(std::shared_ptr<TolvaLedManager> manager) : manager_(std::move(manager)) {}

  void query_led_register(uint64_t slot_bdf, int32_t slot) override {
    manager_->query_led_register(slot_bdf, slot);
  }
  int find_slot_by_bdf(uint64_t slot_bdf, int32_t* slot) override {
    return manager_->find_slot_by_bdf(slot_bdf, slot);
  }
  void locate(const LedDescriptor& led) override { manager_->locate(Summary(led)); }
  void set_led_by_pd_state(const LedDescriptor& led) override {
    manager_->set_led_by_pd_state(Summary(led));
  }
  void remove_slot(const LedDescriptor& led) override { manager_->remove_slot(Summary(led)); }
  TolvaLedManager& manager() { return *manager_; }

 private:
  static PhysicalDriveSummary Summary(const LedDescriptor& led);

  const std::shared_ptr<TolvaLedManager> manager_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVICE_ADAPTERS_H_
