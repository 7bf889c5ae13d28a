/*
 * Stores events from two sources in one table and answers queries over it. The run loop's Tick
 * first loads the engine's catalogue, then the last copied id, and from then on fetches new engine
 * events; LogEvent writes manager events from the caller's thread. Both paths meet in insertEvent,
 * which looks up the type, stores the row and announces the important ones. Reads go through
 * getEvents, which turns rows back into events and sorts them.
 */
#include "mgr/internal/event/event_manager.h"

#include <algorithm>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/uuid.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/event_rows.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/event/engine_catalogue.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/services/task_group.h"
#include "mgr/internal/task/manager_event_types.h"

namespace tolvamgr::event {
namespace {

// The caller must append the bound values in the order in which it adds the terms, since the
// placeholders are matched by position.
void AddCondition(std::string& cond, const std::string& term) {
  if (!cond.empty()) cond += " AND ";
  cond += term;
}

}  // namespace

EventManager::EventManager(const db::DB& db, std::shared_ptr<EventSyncRecord> eventSyncRecord,
                           std::shared_ptr<ServiceUsecase> serviceUsecase,
                           std::shared_ptr<EventInfoGetter> eventInfoGetter,
                           EventManagerOptions options)
    : db_(db),
      eventSyncRecord_(std::move(eventSyncRecord)),
      serviceUsecase_(std::move(serviceUsecase)),
      eventInfoGetter_(std::move(eventInfoGetter)),
      options_(std::move(options)),
      notifier_(options_.notifier ? *options_.notifier : notifier::Global()) {
  // The callback captures this, so the manager must outlive any run of it.
  Init(kServiceName, [this](const services::Context& ctx) { doRun(ctx); });
}

// The default clock's reading is divided by 1000 to give seconds: 1700000000123 becomes
// 1700000000.
uint64_t EventManager::nowSeconds() const {
  return options_.now_seconds ? options_.now_seconds() : common::GetTimeNow() / 1000;
}

void EventManager::doRun(const services::Context& ctx) {
  log::Infof("[EventManager] Initializing collecting thread");
  addManagerEventTypes();
  services::Ticker ticker(options_.interval);
  // The wait comes before the tick, so a true result from WaitUntil ends the loop without another
  // round of work.
  while (!ctx.WaitUntil(ticker.Next())) {
    Tick(ctx);
  }
  log::Infof("[EventManager] shutdown successfully");
}

void EventManager::addManagerEventTypes() {
  // Task threads may be looking up types in insertEvent while the loop fills the map.
  std::lock_guard<std::mutex> lock(typesMu_);
  for (const common::EventType& type : task::ManagerEventTypes()) eventTypes_[type.Code] = type;
}

void EventManager::Tick(const services::Context& ctx) {
  auto [reboot, err] = serviceUsecase_->IsNeedReboot(ctx);
  // A failed check does not hold up the tick; only a definite yes skips it.
  if (err) {
    log::Errorf("[EventManager] fetch 'isNeedReboot' failed, just ignore it, err: %s",
                err.Message());
  } else if (reboot) {
    return;
  }
  // One stage runs per tick. Without errors the first tick loads the catalogue, the second reads
  // the last id and the third makes the first fetch.
  if (!isEventTypeReady_) {
    getQUORVEXEventTypes(ctx);
  } else if (!isSyncTimestampReady_) {
    // Read from the record once; afterwards the value in memory leads and the record is brought up
    // to it after each fetch that stored something.
    lastSyncEventID_ = eventSyncRecord_->GetEventLastSyncID();
    isSyncTimestampReady_ = true;
  } else {
    fetchQuorvexEvents(ctx);
  }
}

void EventManager::getQUORVEXEventTypes(const services::Context& ctx) {
  auto [catalogue, err] = eventInfoGetter_->GetEventTypes(ctx);
  if (err) {
    log::Errorf("[RAID] get event types failed with msg: %s", err.Message());
    return;
  }
  // The conversion runs before the lock is taken, so lookups from other threads wait only for the
  // merge. An engine type replaces one held under the same code.
  std::map<uint64_t, common::EventType> types = ConvertEngineCatalogue(catalogue);
  {
    std::lock_guard<std::mutex> lock(typesMu_);
    for (auto& [code, type] : types) eventTypes_[code] = std::move(type);
  }
  // Set only after the merge: a failed request returns earlier and is repeated on the next tick,
  // and no engine event is fetched until the catalogue is in.
  isEventTypeReady_ = true;
}

void EventManager::fetchQuorvexEvents(const services::Context& ctx) {
  // A start time of 0 puts no lower bound on the events' age; the id check below drops those
  // already copied.
  auto [events, err] = eventInfoGetter_->GetEvents(ctx, 0);
  if (err) {
    log::Errorf("[EventManager] failed to get info from tolva server`");
    return;
  }
  int stored = 0;
  // Depends on ascending ids. With a last id of 7 and events 6, 7, 8 and 9, the first two are
  // skipped and 8 is stored; if 9 is then refused, the last id stays at 8.
  for (const raid::resource::EventInfo& event : events) {
    if (event.ID <= lastSyncEventID_) continue;
    // A refused row stops the walk: the last id stays before it, so the next fetch stores
    // it again instead of losing it.
    if (!insertEvent(event.EventType * 10 + event.MessageVersion, event.Epoch, event.EventKeys))
      break;
    lastSyncEventID_ = event.ID;
    ++stored;
  }
  // Also reached after a walk cut short, so the rows stored before the refusal are recorded and
  // not copied again.
  if (stored > 0) {
    eventSyncRecord_->SetEventLastSyncID(lastSyncEventID_);
    notifier_.NotifyResourceChanged(common::MGR_EVENT);
    log::Debugf("[Event] fetch %d new events from tolva server", stored);
  }
}

bool EventManager::insertEvent(uint64_t code, uint64_t timestamp,
                               const std::map<std::string, std::string>& params) {
  common::EventType type;  // a code without a type: brand qx, unknown, info, no name
  {
    std::lock_guard<std::mutex> lock(typesMu_);
    // The type is copied out so that the lock is not held during the database and notifier calls
    // below.
    if (auto it = eventTypes_.find(code); it != eventTypes_.end()) type = it->second;
  }
  db::EventForm form =
      db::NewEventForm(common::GenUuid(common::MGR_EVENT), timestamp, type, params);
  if (common::Error err = db::InsertRow(db_, db::EventsTable, form)) {
    log::Errorf("[Event] failed to store event %d: %s", code, err.Message());
    return false;
  }
  // Task events are announced whatever their severity. The others need at least error, which an
  // unknown severity also meets because its value is the highest, 5.
  if (type.Severity >= common::ES_ERR || type.Category == common::EC_TASK) {
    notifier_.NotifyNewEvent(type.Name, params, type.Severity);
    notifier_.NotifyResourceChanged(common::MGR_EVENT);
  }
  return true;
}

// A refused row is logged in insertEvent and its result dropped here, so the caller does not learn
// of the failure.
void EventManager::LogEvent(uint64_t code, const std::map<std::string, std::string>& params) {
  insertEvent(code, nowSeconds(), params);
}

common::Result<std::vector<common::Event>> EventManager::getEvents(
    const std::string& cond, const std::vector<db::DBValue>& values, const char* order,
    db::OrderType direction, int64_t limit) {
  auto [rows, err] =
      db::ListRows<db::EventForm>(db_, db::EventsTable, cond, values, order, limit, direction);
  if (err) {
    log::Errorf("[Event] Failed to list events: %v", err);
    return {{}, err};
  }
  std::vector<common::Event> events;
  for (const db::EventForm& form : rows) {
    common::Event event;
    // An unreadable row costs only itself, so a limited query can return fewer events than its
    // limit.
    if (!db::EventFromForm(form, &event)) {
      log::Errorf("[Event] skipped an event row that cannot be read: %+v", form);
      continue;
    }
    events.push_back(std::move(event));
  }
  // The query's order decides which rows a limit keeps; this sort decides how the list comes out,
  // greatest id first.
  std::stable_sort(events.begin(), events.end(),
                   [](const common::Event& a, const common::Event& b) { return a.Id > b.Id; });
  return {std::move(events), common::Error()};
}

common::Result<common::Event> EventManager::GetEvent(uint64_t id) {
  auto [events, err] = getEvents("id = ?", {id}, db::EventsTimestampOrder, db::DESC, 0);
  if (err) return {{}, err};
  // Also true when the row exists but could not be read, since getEvents leaves such a row out.
  if (events.empty()) {
    return {{},
            common::MgrError(common::ErrNotFound,
                             "the mgr server could not find the requested resource")};
  }
  return {events.front(), common::Error()};
}

common::Result<std::vector<common::Event>> EventManager::GetEvents() {
  return getEvents("", {}, db::EventsTimestampOrder, db::DESC, 0);
}

common::Result<std::vector<common::Event>> EventManager::GetRecentEventsWithAtLeastSeverity(
    uint64_t since, common::EventSeverity severity, int count) {
  // Both bounds are inclusive: an event exactly at `since` and of exactly `severity` is returned.
  return getEvents(std::string(db::EventsTimestampValue) + " >= ? AND severity >= ?",
                   {since, int64_t{severity}}, db::EventsTimestampOrder, db::DESC, count);
}

common::Result<std::vector<common::Event>> EventManager::GetUncheckedEvents() {
  return getEvents("is_checked = ?", {false}, db::EventsTimestampOrder, db::DESC, 0);
}

common::Result<std::vector<common::Event>> EventManager::GetEventsForSent(uint64_t since) {
  return getEvents(std::string(db::EventsTimestampValue) + " >= ? AND is_sent = ?", {since, false},
                   db::EventsTimestampOrder, db::ASC, 0);
}

common::Result<std::vector<common::Event>> EventManager::GetEventsForCCReport(
    const std::vector<std::string>& names) {
  std::string cond;
  std::vector<db::DBValue> values;
  // An empty list must skip this, as "IN ()" would hold no value to compare. Three names give
  // "name IN (?, ?, ?)", with the names bound in list order.
  if (!names.empty()) {
    cond = "name IN (";
    for (size_t i = 0; i < names.size(); ++i) {
      cond += i == 0 ? "?" : ", ?";
      values.emplace_back(names[i]);
    }
    cond += ")";
  }
  return getEvents(cond, values, db::EventsIdOrder, db::DESC, 10);
}

common::Result<std::vector<common::Event>> EventManager::GetEventsWithFilter(
    common::EventCategory category, common::EventSeverity severity, uint64_t start) {
  std::string cond;
  std::vector<db::DBValue> values;
  // Unknown and all both mean no restriction here. A category with no severity and a start of 100
  // gives a category term and a timestamp term, with two values in that order.
  if (category != common::EC_UNKNOWN && category != common::EC_ALL) {
    AddCondition(cond, "category = ?");
    values.emplace_back(int64_t{category});
  }
  if (severity != common::ES_UNKNOWN && severity != common::ES_ALL) {
    AddCondition(cond, "severity >= ?");
    values.emplace_back(int64_t{severity});
  }
  // Zero means no lower bound; otherwise the bound is exclusive, so an event at exactly `start` is
  // left out.
  if (start != 0) {
    AddCondition(cond, std::string(db::EventsTimestampValue) + " > ?");
    values.emplace_back(start);
  }
  return getEvents(cond, values, db::EventsTimestampOrder, db::DESC, 0);
}

common::Error EventManager::DeleteEvents(common::EventCategory category,
                                         common::EventSeverity severity, uint64_t start,
                                         uint64_t end) {
  // An end of 0 stands for the present moment; both ends of the range are inclusive.
  if (end == 0) end = nowSeconds();
  const std::string timestamp = db::EventsTimestampValue;
  std::string cond = timestamp + " >= ? AND " + timestamp + " <= ?";
  std::vector<db::DBValue> values = {start, end};
  // Unlike in GetEventsWithFilter, only the ALL values lift a condition: unknown is matched as a
  // value, and severity must be equal rather than at least as high.
  if (category != common::EC_ALL) {
    AddCondition(cond, "category = ?");
    values.emplace_back(int64_t{category});
  }
  if (severity != common::ES_ALL) {
    AddCondition(cond, "severity = ?");
    values.emplace_back(int64_t{severity});
  }
  return db::DeleteRows(db_, db::EventsTable, cond, values);
}

common::Error EventManager::DeleteAllEvents() {
  return db::DeleteRows(db_, db::EventsTable, "", {});
}

common::Error EventManager::DeleteEvent(uint64_t id) {
  return db::DeleteRows(db_, db::EventsTable, "id = ?", {id});
}

// The row stays in the table; setting is_checked takes it out of what GetUncheckedEvents selects.
common::Error EventManager::CheckEvent(uint64_t id) {
  common::Error err =
      db::TryUpdateRowFields(db_, db::EventsTable, {{"is_checked", true}}, "id = ?", {id});
  if (!err) notifier_.NotifyResourceChanged(common::MGR_EVENT);
  return err;
}

common::Error EventManager::CheckAllEvents() {
  common::Error err = db::TryUpdateRowFields(db_, db::EventsTable, {{"is_checked", true}}, "", {});
  if (!err) notifier_.NotifyResourceChanged(common::MGR_EVENT);
  return err;
}

// GetEventsForSent selects on this flag, so a tagged event no longer comes up there. Nothing is
// announced or returned.
void EventManager::TagEventSent(uint64_t id) {
  db::UpdateRowFields(db_, db::EventsTable, {{"is_sent", true}}, "id = ?", {id});
}

}  // namespace tolvamgr::event
