// The event history of the management service (table events_v1 of the manager database). Its
// run loop copies the engine's events once a second, keeping the id of the last one copied in
// the configuration file; task threads record the manager's own events through LogEvent; the
// web and mail parts query, acknowledge and delete them. A stored event's type supplies its
// brand, category, severity, name and message template; templates are stored unrendered.
//
// Built at start-up over the database, the configuration file and the two use cases:
//   EventManager(database,
//                std::make_shared<SyncRecord<mgrconfig::MGRConfig>>(mgrConfig),
//                std::make_shared<RebootView<usecases::ServiceUsecase>>(serviceUsecase),
//                std::make_shared<EventInfoView<usecases::EventUsecase>>(eventUsecase));
#ifndef TOLVA_MGR_INTERNAL_EVENT_EVENT_MANAGER_H_
#define TOLVA_MGR_INTERNAL_EVENT_EVENT_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/db/db_value.h"
#include "mgr/internal/event/collaborators.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"
#include "mgr/internal/task/task.h"

namespace tolvamgr::event {

inline constexpr char kServiceName[] = "EventManager";

// The loop's period, the clock of the manager's own events and the notifier of the
// announcements; tests set their own.
struct EventManagerOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  std::function<uint64_t()> now_seconds;   // Unix seconds; the clock by default
  notifier::Notifier* notifier = nullptr;  // the process-wide one by default
};

// It is the task manager's event recorder as it stands.
class EventManager : public services::ServiceBase, public task::EventRecorder {
 public:
  // `db` outlives the manager.
  EventManager(const db::DB& db, std::shared_ptr<EventSyncRecord> eventSyncRecord,
               std::shared_ptr<ServiceUsecase> serviceUsecase,
               std::shared_ptr<EventInfoGetter> eventInfoGetter, EventManagerOptions options = {});

  // Stores a manager event of `code` at the current time (on the caller's thread).
  void LogEvent(uint64_t code, const std::map<std::string, std::string>& params) override;

  common::Result<common::Event> GetEvent(uint64_t id);
  common::Result<std::vector<common::Event>> GetEvents();
  common::Result<std::vector<common::Event>> GetRecentEventsWithAtLeastSeverity(
      uint64_t since, common::EventSeverity severity, int count);
  common::Result<std::vector<common::Event>> GetUncheckedEvents();
  common::Result<std::vector<common::Event>> GetEventsForSent(uint64_t since);
  // The ten greatest ids among the events of these names (of any name for an empty list).
  common::Result<std::vector<common::Event>> GetEventsForCCReport(
      const std::vector<std::string>& names);
  common::Result<std::vector<common::Event>> GetEventsWithFilter(common::EventCategory category,
                                                                 common::EventSeverity severity,
                                                                 uint64_t start);

  // Each gives the database's error (a locked or busy database) to its caller; none ends the
  // process. An acknowledgement is announced only once it is stored.
  common::Error DeleteEvents(common::EventCategory category, common::EventSeverity severity,
                             uint64_t start, uint64_t end);
  common::Error DeleteAllEvents();
  common::Error DeleteEvent(uint64_t id);
  common::Error CheckEvent(uint64_t id);
  common::Error CheckAllEvents();
  void TagEventSent(uint64_t id);

  // One tick of the run loop: the reboot check, then one of catalogue, last id, fetch.
  void Tick(const services::Context& ctx);

 private:
  void doRun(const services::Context& ctx);
  void addManagerEventTypes();
  void getQUORVEXEventTypes(const services::Context& ctx);
  void fetchQuorvexEvents(const services::Context& ctx);
  // False when the database refused the row.
  bool insertEvent(uint64_t code, uint64_t timestamp,
                   const std::map<std::string, std::string>& params);
  common::Result<std::vector<common::Event>> getEvents(const std::string& cond,
                                                       const std::vector<db::DBValue>& values,
                                                       const char* order, db::OrderType direction,
                                                       int64_t limit);
  uint64_t nowSeconds() const;

  const db::DB& db_;
  const std::shared_ptr<EventSyncRecord> eventSyncRecord_;
  const std::shared_ptr<ServiceUsecase> serviceUsecase_;
  const std::shared_ptr<EventInfoGetter> eventInfoGetter_;
  const EventManagerOptions options_;
  notifier::Notifier& notifier_;

  std::mutex typesMu_;  // guards eventTypes_
  std::map<uint64_t, common::EventType> eventTypes_;

  // Used by the run loop only; they outlive a stop and a restart of the service.
  bool isEventTypeReady_ = false;
  bool isSyncTimestampReady_ = false;
  uint64_t lastSyncEventID_ = 0;
};

}  // namespace tolvamgr::event

#endif  // TOLVA_MGR_INTERNAL_EVENT_EVENT_MANAGER_H_
