// What the mail cycle reads of its neighbours, each through a view with only the operations
// it calls: the accounts and their alert choices (the user manager fills this view), and the
// events not yet mailed (the event store).
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_VIEWS_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_VIEWS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"

namespace tolvamgr::notification {

// One account as far as alert mails go.
struct MailUser {
  uint64_t ID = 0;
  std::string Email;
  std::vector<common::EventCategory> Categories;     // the categories mailed, exact values
  common::EventSeverity Severity = common::ES_INFO;  // the lowest severity mailed
  bool On = false;                                   // alerts wanted at all
};

class UserSource {
 public:
  virtual ~UserSource() = default;
  // The stored accounts by id; the reserved one is never stored, so it is absent.
  virtual std::map<uint64_t, MailUser> GetUsers() = 0;
};

// The UserSource over the user manager (or anything whose GetUsers gives a map from id to
// records with ID, Email and Notification {Categories, Severity, On}).
template <typename Manager>
class ManagedUsers : public UserSource {
 public:
  explicit ManagedUsers(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::map<uint64_t, MailUser> GetUsers() override {
    std::map<uint64_t, MailUser> out;
    for (const auto& [id, user] : manager_->GetUsers()) {
      MailUser& mail = out[id];
      mail.ID = user.ID;
      mail.Email = user.Email;
      mail.Categories.assign(user.Notification.Categories.begin(),
                             user.Notification.Categories.end());
      mail.Severity = user.Notification.Severity;
      mail.On = user.Notification.On;
    }
    return out;
  }

 private:
  std::shared_ptr<Manager> manager_;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // The events not yet mailed whose time (Unix seconds) is at or after `since`.
  virtual common::Result<std::vector<common::Event>> GetEventsForSent(uint64_t since) = 0;
  // Marks one event as mailed.
  virtual void TagEventSent(uint64_t id) = 0;
};

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_VIEWS_H_
