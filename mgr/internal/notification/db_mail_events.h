// The events view of the mail cycle over the manager database's events table.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_DB_MAIL_EVENTS_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_DB_MAIL_EVENTS_H_

#include <cstdint>
#include <vector>

#include "mgr/internal/db/db.h"
#include "mgr/internal/notification/mail_views.h"

namespace tolvamgr::notification {

class DBMailEvents : public EventSource {
 public:
  // `db` outlives the view.
  explicit DBMailEvents(const db::DB& db) : db_(db) {}

  // Rows with timestamp >= since and is_sent 0, the time compared as a number, newest
  // stored first (as every event query answers). A row whose id, time or parameters cannot
  // be read is logged and left out: one bad row must not stop the mails of the others.
  common::Result<std::vector<common::Event>> GetEventsForSent(uint64_t since) override;
  void TagEventSent(uint64_t id) override;

 private:
  const db::DB& db_;
};

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_DB_MAIL_EVENTS_H_
