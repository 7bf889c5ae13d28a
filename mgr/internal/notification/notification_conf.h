// The stored SMTP settings as the web handlers, the command line and the mail cycle read and
// change them, and the test mail that tries settings before they are saved.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_CONF_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_CONF_H_

#include <memory>
#include <mutex>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/notification/smtp_client.h"

namespace tolvamgr::notification {

// Where the settings live: the configuration file's store (MGRConfig) in the service.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual common::NotificationConf GetNotification() = 0;
  virtual void UpdateNotification(const common::NotificationConf& conf) = 0;
};

// A SettingsStore over any store with those two operations, shared with its other users.
template <typename Store>
class StoreSettings : public SettingsStore {
 public:
  explicit StoreSettings(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // Over a store its caller owns and keeps alive for as long as this view is used.
  explicit StoreSettings(Store& store) : store_(std::shared_ptr<Store>(), &store) {}
  common::NotificationConf GetNotification() override { return store_->GetNotification(); }
  void UpdateNotification(const common::NotificationConf& conf) override {
    store_->UpdateNotification(conf);
  }

 private:
  std::shared_ptr<Store> store_;
};

class NotificationConf {
 public:
  // Looks for the key file of a stored password (see KeyFileWarning) and warns in the log
  // when it is missing.
  explicit NotificationConf(std::shared_ptr<SettingsStore> conf);

  // The stored settings as they are (the password in its encrypted form).
  common::NotificationConf GetConf();

  // Stores the given settings with Ssl true. `password` is read three ways: the stored
  // encrypted text handed back keeps the password, an empty one clears it, and any other text
  // is a new clear password, stored encrypted. If encryption fails (no usable key) nothing is
  // stored and the error says so, since storing an empty password would lose it silently.
  common::Error UpdateConf(int port, const std::string& host, const std::string& senderMail,
                           const std::string& username, const std::string& password, bool on);

  // Set when this object was made while a sealed password was stored and the installation's
  // key file that unseals it was missing (a conf folder restored without it): the text names
  // the file. The sealed password is kept as it is, so restoring the file mends it; a new
  // password clears the warning. "" otherwise.
  std::string KeyFileWarning() const;

 private:
  std::shared_ptr<SettingsStore> conf_;
  mutable std::mutex mu_;
  std::string keyFileWarning_;
};

// Sends the test mail ("Test Mail from Tolva Server") with the given settings; `password` is
// the clear text. A failure is MgrError status 0 (unknown) with the transport's text.
// `options` chooses the trust store and the time-outs.
common::Error SendTestMail(const std::string& host, int port, const std::string& sender,
                           const std::string& receiver, const std::string& user,
                           const std::string& password, const SmtpOptions& options = {});

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_CONF_H_
