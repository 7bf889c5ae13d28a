// What the runtime drives and drive groups report to and ask of the service
// around them: events and change marks go to the service's event database
// and notifier; LED calls go to the process's drive-slot LED manager.

#ifndef TOLVA_ENGINE_HOST_SERVICE_ADAPTERS_H_
#define TOLVA_ENGINE_HOST_SERVICE_ADAPTERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/platform/led_manager.h"
#include "engine/raid/drive_environment.h"

namespace tolva {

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
