#include "mgr/internal/notification/notification_conf.h"

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/notification/mail_format.h"
#include "mgr/internal/notification/mail_message.h"

namespace tolvamgr::notification {

common::NotificationConf NotificationConf::GetConf() {
  return conf_->GetNotification();
}

common::Error NotificationConf::UpdateConf(int port, const std::string& host,
                                           const std::string& senderMail,
                                           const std::string& username, const std::string& password,
                                           bool on) {
  common::NotificationConf stored = conf_->GetNotification();
  std::string kept = password;
  if (!password.empty() && password != stored.Password) {
    kept = common::EncryptPasswordWithAES(password);
    if (kept.empty()) {
      log::Errorf("[Notification] failed to encrypt the SMTP password, settings not stored");
      return common::MgrError(common::ErrInternal, "failed to encrypt the SMTP password");
    }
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
