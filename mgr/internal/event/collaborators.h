// What the event manager uses of its neighbours, each through a view with only the calls it
// makes, and adapters over the manager's concrete parts.
#ifndef TOLVA_MGR_INTERNAL_EVENT_COLLABORATORS_H_
#define TOLVA_MGR_INTERNAL_EVENT_COLLABORATORS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::event {

// The id of the last engine event copied, kept in the configuration file.
class EventSyncRecord {
 public:
  virtual ~EventSyncRecord() = default;
  virtual uint64_t GetEventLastSyncID() = 0;
  virtual void SetEventLastSyncID(uint64_t id) = 0;
};

// Whether the engine waits for a reboot.
class ServiceUsecase {
 public:
  virtual ~ServiceUsecase() = default;
  virtual common::Result<bool> IsNeedReboot(const services::Context& ctx) = 0;
};

// The engine's event catalogue and stored events.
class EventInfoGetter {
 public:
  virtual ~EventInfoGetter() = default;
  virtual common::Result<std::map<std::string, raid::resource::EventType>> GetEventTypes(
      const services::Context& ctx) = 0;
  // The engine's events from `startTime` (Unix seconds) up to now, in ascending id order.
  virtual common::Result<std::vector<raid::resource::EventInfo>> GetEvents(
      const services::Context& ctx, uint64_t startTime) = 0;
};

template <typename Conf>
class SyncRecord : public EventSyncRecord {
 public:
  explicit SyncRecord(std::shared_ptr<Conf> conf) : conf_(std::move(conf)) {}
  uint64_t GetEventLastSyncID() override { return conf_->GetEventLastSyncID(); }
  void SetEventLastSyncID(uint64_t id) override { conf_->SetEventLastSyncID(id); }

 private:
  std::shared_ptr<Conf> conf_;
};

template <typename Usecase>
class RebootView : public ServiceUsecase {
 public:
  explicit RebootView(std::shared_ptr<Usecase> usecase) : usecase_(std::move(usecase)) {}
  common::Result<bool> IsNeedReboot(const services::Context& ctx) override {
    return usecase_->IsNeedReboot(ctx);
  }

 private:
  std::shared_ptr<Usecase> usecase_;
};

template <typename Usecase>
class EventInfoView : public EventInfoGetter {
 public:
  explicit EventInfoView(std::shared_ptr<Usecase> usecase) : usecase_(std::move(usecase)) {}
  common::Result<std::map<std::string, raid::resource::EventType>> GetEventTypes(
      const services::Context& ctx) override {
    return usecase_->GetEventTypes(ctx);
  }
  common::Result<std::vector<raid::resource::EventInfo>> GetEvents(const services::Context& ctx,
                                                                   uint64_t startTime) override {
    return usecase_->GetEvents(ctx, startTime);
  }

 private:
  std::shared_ptr<Usecase> usecase_;
};

}  // namespace tolvamgr::event

#endif  // TOLVA_MGR_INTERNAL_EVENT_COLLABORATORS_H_
