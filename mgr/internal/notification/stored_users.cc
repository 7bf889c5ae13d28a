/*
 * Turns one stored account into the mail code's MailUser, narrowing its category and severity
 * numbers to the 8-bit enums.
 */
#include "mgr/internal/notification/stored_users.h"

namespace tolvamgr::notification {

MailUser MailUserFromStored(uint64_t id, const tolvamgr::User& stored) {
  MailUser user;
  user.ID = id;
  user.Email = stored.email();
  for (uint32_t category : stored.notification().categories()) {
    // Only the low 8 bits survive the inner cast: a stored 257 becomes category 1.
    user.Categories.push_back(static_cast<common::EventCategory>(static_cast<uint8_t>(category)));
  }
  user.Severity =
      static_cast<common::EventSeverity>(static_cast<uint8_t>(stored.notification().severity()));
  user.On = stored.notification().on();
  return user;
}

}  // namespace tolvamgr::notification
