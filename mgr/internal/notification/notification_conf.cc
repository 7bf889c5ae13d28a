/*
 * Keeps the stored SMTP settings behind one object and sends a trial mail with settings given by
 * the caller. The constructor checks once whether a stored password still has its key file and
 * remembers a warning text if not; UpdateConf drops that text after it has encrypted a new
 * password. The settings themselves are read from and written to the SettingsStore on each call
 * with no copy kept here, so mu_ guards just the warning text.
 */
#include "mgr/internal/notification/notification_conf.h"

#include <windows.h>

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notification/mail_format.h"
#include "mgr/internal/notification/mail_message.h"

namespace tolvamgr::notification {

common::NotificationConf NotificationConf::GetConf() {
  return conf_->GetNotification();
}

NotificationConf::NotificationConf(std::shared_ptr<SettingsStore> conf) : conf_(std::move(conf)) {
  const std::string keyFile = common::AESKeyFilePath();
  if (conf_->GetNotification().Password.empty()) return;
  // Whatever answer other than INVALID_FILE_ATTRIBUTES counts as present; the content of the key
  // is not looked at here.
  if (GetFileAttributesA(keyFile.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  // Without its key the stored password can never be read again: a new key would be made on
  // first use and every mail would fail, so this is said now rather than at the first mail.
  keyFileWarning_ = "the key file " + keyFile +
                    " of the stored SMTP password is missing: restore it or enter the password "
                    "again";
  log::Warnf("[Notification] %s", keyFileWarning_);
}

std::string NotificationConf::KeyFileWarning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keyFileWarning_;
}

common::Error NotificationConf::UpdateConf(int port, const std::string& host,
                                           const std::string& senderMail,
                                           const std::string& username, const std::string& password,
                                           bool on) {
  common::NotificationConf stored = conf_->GetNotification();
  // With X stored as the encrypted text, passing X or an empty string skips the branch below and
  // is stored as given, while "abc" is encrypted first. Encrypting X again would leave a password
  // that decrypts to X instead of the clear text.
  std::string kept = password;
  if (!password.empty() && password != stored.Password) {
    kept = common::EncryptPasswordWithAES(password);
    // An empty result is how the encryption reports failure. Returning before UpdateNotification
    // leaves the old port, host and switch in place too, not just the old password.
    if (kept.empty()) {
      log::Errorf("[Notification] failed to encrypt the SMTP password, settings not stored");
      return common::MgrError(common::ErrInternal, "failed to encrypt the SMTP password");
    }
    std::lock_guard<std::mutex> lock(mu_);
    keyFileWarning_.clear();  // sealed with the key there is now
  }
  common::NotificationConf next;
  next.Port = port;
  next.Host = host;
  next.SenderMail = senderMail;
  next.Username = username;
  next.Password = kept;
  next.Ssl = true;
  next.On = on;
  conf_->UpdateNotification(next);
  return common::Error();
}

common::Error SendTestMail(const std::string& host, int port, const std::string& sender,
                           const std::string& receiver, const std::string& user,
                           const std::string& password, const SmtpOptions& options) {
  SmtpDialer dialer{host, port, user, password, options};
  common::Error err = SendMail(dialer, setMail(sender, receiver, kTestSubject, kTestBody));
  if (err) return common::MgrError(common::ErrUnknown, err.Message());
  log::Debugf("Send Test Mail Successfully.");
  return common::Error();
}

}  // namespace tolvamgr::notification
