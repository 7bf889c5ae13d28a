// The accounts view over the configuration file's stored users: what the user manager's
// GetUsers gives, read straight from the store for a process that has no user manager.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_STORED_USERS_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_STORED_USERS_H_

#include <cstdint>
#include <map>
#include <memory>

#include "mgr/internal/notification/mail_views.h"
#include "tolvamgr.pb.h"

namespace tolvamgr::notification {

// The alert choices of one stored account; categories are stored as 32-bit numbers and
// read back as their 8-bit values.
MailUser MailUserFromStored(uint64_t id, const tolvamgr::User& stored);

// A UserSource over any store whose GetUsers gives the stored records (MGRConfig).
template <typename Store>
class StoredUsers : public UserSource {
 public:
  explicit StoredUsers(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::map<uint64_t, MailUser> GetUsers() override {
    std::map<uint64_t, MailUser> out;
    for (const auto& [id, user] : store_->GetUsers()) out[id] = MailUserFromStored(id, user);
    return out;
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_STORED_USERS_H_
