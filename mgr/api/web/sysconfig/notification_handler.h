// The SMTP settings of the e-mail alerts: read, change, and a test mail with given settings.
// The stored password never leaves the manager: the read shows a fixed placeholder in its
// place, and the placeholder sent back means "keep the stored password".
#ifndef TOLVA_MGR_API_WEB_SYSCONFIG_NOTIFICATION_HANDLER_H_
#define TOLVA_MGR_API_WEB_SYSCONFIG_NOTIFICATION_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/notification/notification_conf.h"
#include "mgr/internal/notification/smtp_client.h"

namespace tolvamgr::api::web::sysconfig {

using httpserver::HttpContext;

// Shown for a stored password; no password of the form is ever this text.
inline constexpr char kStoredPasswordPlaceholder[] = "********";

struct NotificationConfInfo {
  std::optional<int64_t> Port;  // null when no port is stored
  std::string Host;
  std::string SenderMail;
  std::string Username;
  std::string Password;  // the placeholder when one is stored, else ""
  bool On = false;
  // Why the stored password cannot be used, when it cannot (its key file is missing); "".
  std::string Warning;
  static const respond::RecordInfo& Describe();
};

struct updateNotificationRequest {
  bool On = false;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string SenderMail;
  static const respond::RecordInfo& Describe();
};

struct testNotificationRequest {
  int64_t Port = 0;
  std::string Host;
  std::string SenderMail;
  std::string ReceiversMail;
  std::string Username;
  std::string Password;
  static const respond::RecordInfo& Describe();
};

class NotificationHandler {
 public:
  // `mailOptions`: the trust store and time-outs of the test mail.
  explicit NotificationHandler(notification::NotificationConf& notificationService,
                               notification::SmtpOptions mailOptions = {})
      : notificationService_(notificationService), mailOptions_(std::move(mailOptions)) {}

  void GetNotification(HttpContext& c);
  void UpdateNotification(HttpContext& c);
  void SendTestMail(HttpContext& c);

 private:
  notification::NotificationConf& notificationService_;
  notification::SmtpOptions mailOptions_;
};

}  // namespace tolvamgr::api::web::sysconfig

#endif  // TOLVA_MGR_API_WEB_SYSCONFIG_NOTIFICATION_HANDLER_H_
