/*
 * Serves the mail settings by moving values between the request records, the stored configuration
 * and the mail sender. The Describe() methods tie record fields to JSON keys for binding and
 * replying. A read puts the placeholder where a password is stored, and the other two routes turn
 * it back by different rules: an update passes on the stored encrypted text, while a test mail
 * decrypts it, and only for the server and user it was stored with. Refused input is answered with
 * code 201, a failed update or mail with 200.
 */
#include "mgr/api/web/sysconfig/notification_handler.h"

#include <limits>

#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::sysconfig {

namespace core = ::tolvamgr::common;
using respond::Record;

const respond::RecordInfo& NotificationConfInfo::Describe() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The keys are those of updateNotificationRequest plus the read-only "warning".
  static const respond::RecordInfo info =
      Record<NotificationConfInfo>("sysconfig.NotificationConfInfo")
          .Field(&NotificationConfInfo::Port, "port")
          .Field(&NotificationConfInfo::Host, "host")
          .Field(&NotificationConfInfo::SenderMail, "sender_mail")
          .Field(&NotificationConfInfo::Username, "username")
          .Field(&NotificationConfInfo::Password, "password")
          .Field(&NotificationConfInfo::On, "on")
          .Field(&NotificationConfInfo::Warning, "warning")
          .Build();
  return info;
}

const respond::RecordInfo& updateNotificationRequest::Describe() {
  static const respond::RecordInfo info =
      Record<updateNotificationRequest>("sysconfig.updateNotificationRequest")
          .Field(&updateNotificationRequest::On, "on")
          .Field(&updateNotificationRequest::Host, "host")
          .Field(&updateNotificationRequest::Port, "port")
          .Field(&updateNotificationRequest::Username, "username")
          .Field(&updateNotificationRequest::Password, "password")
          .Field(&updateNotificationRequest::SenderMail, "sender_mail")
          .Build();
  return info;
}

// Has no "on": a test mail can be sent while the alerts are off or before the settings are saved.
const respond::RecordInfo& testNotificationRequest::Describe() {
  static const respond::RecordInfo info =
      Record<testNotificationRequest>("sysconfig.testNotificationRequest")
          .Field(&testNotificationRequest::Port, "port")
          .Field(&testNotificationRequest::Host, "host")
          .Field(&testNotificationRequest::SenderMail, "sender_mail")
          .Field(&testNotificationRequest::ReceiversMail, "receivers_mail")
          .Field(&testNotificationRequest::Username, "username")
          .Field(&testNotificationRequest::Password, "password")
          .Build();
  return info;
}

namespace {

// Takes the field name, not the JSON key: a missing sender_mail is reported as SenderMail.
std::string RequiredFailure(const char* member) {
  return log::Sprintf(
      "Key: 'testNotificationRequest.%s' Error:Field validation for '%s' failed on the "
      "'required' tag",
      member, member);
}

// Takes the full 64-bit number so that the test precedes the cast to int. 65535 passes; 0, -1 and
// 65536 fail, and so does 4294967883, which would become 587 if cast to 32 bits first.
bool PortInRange(int64_t port) {
  return port > 0 && port <= std::numeric_limits<uint16_t>::max();
}

}  // namespace

void NotificationHandler::GetNotification(HttpContext& c) {
  core::NotificationConf stored = notificationService_.GetConf();
  NotificationConfInfo info;
  // Port 0 is what switching off stores, so it is shown as null and not as a port.
  if (stored.Port != 0) info.Port = stored.Port;
  info.Host = stored.Host;
  info.SenderMail = stored.SenderMail;
  info.Username = stored.Username;
  info.Password = stored.Password.empty() ? "" : kStoredPasswordPlaceholder;
  info.On = stored.On;
  info.Warning = notificationService_.KeyFileWarning();
  respond::WithMetadata(c, info);
}

void NotificationHandler::UpdateNotification(HttpContext& c) {
  updateNotificationRequest req;
  std::string bad = webcommon::Bind(c, req, "updateNotificationRequest");
  if (!bad.empty()) return respond::Error(c, 201, bad);

  core::Error err;
  // Host, port and sender are needed only when the alerts are switched on; the username and
  // password may be empty even then.
  if (req.On) {
    // A port beyond 65535 names no port; it would be stored truncated.
    if (req.Host.empty() || !PortInRange(req.Port) || req.SenderMail.empty()) {
      return respond::Error(c, 201, "host, port, sender_mail is required");
    }
    std::string password = req.Password;
    // The stored encrypted text handed to UpdateConf keeps the stored password.
    if (password == kStoredPasswordPlaceholder) password = notificationService_.GetConf().Password;
    err = notificationService_.UpdateConf(static_cast<int>(req.Port), req.Host, req.SenderMail,
                                          req.Username, password, true);
  } else {
    // Switching off clears the settings and ignores whatever else was sent. Switching on again
    // needs the real password, as the placeholder would find nothing stored.
    err = notificationService_.UpdateConf(0, "", "", "", "", false);
  }
  if (err) return respond::Error(c, 200, err.Message());
  respond::NoContent(c);
}

void NotificationHandler::SendTestMail(HttpContext& c) {
  testNotificationRequest req;
  std::string bad = webcommon::Bind(c, req, "testNotificationRequest");
  // The first failure wins, because each test runs only while `bad` is empty: port 0 without a
  // host reports only Port. Port 0 counts as missing, while -1 or 70000 reaches the range test
  // below.
  if (bad.empty() && req.Port == 0) bad = RequiredFailure("Port");
  if (bad.empty() && req.Host.empty()) bad = RequiredFailure("Host");
  if (bad.empty() && req.SenderMail.empty()) bad = RequiredFailure("SenderMail");
  if (bad.empty() && req.ReceiversMail.empty()) bad = RequiredFailure("ReceiversMail");
  if (bad.empty() && !PortInRange(req.Port)) bad = "port out of range";
  if (!bad.empty()) return respond::Error(c, 201, bad);

  std::string password = req.Password;
  if (password == kStoredPasswordPlaceholder) {
    // The stored password goes only to the server it was stored for: a placeholder sent with
    // another host would hand the stored secret to whoever runs that host.
    core::NotificationConf stored = notificationService_.GetConf();
    // Compared as plain text, so the same server under another name is refused too. Without a
    // stored password the placeholder stands for nothing and is refused as well.
    if (stored.Password.empty() || stored.Host != req.Host || stored.Port != req.Port ||
        stored.Username != req.Username) {
      return respond::Error(c, 201,
                            "the stored password is only sent to the stored host, port and "
                            "username; enter the password");
    }
    // Unlike UpdateConf, the mail client needs the plain text. A password typed into the form
    // skips this block and is used as sent.
    password = core::DecryptPasswordWithAES(stored.Password);
  }

  // Nothing is stored, so a test mail leaves the settings as they were. The cast cannot cut the
  // port, which is at most 65535 by now.
  core::Error err =
      notification::SendTestMail(req.Host, static_cast<int>(req.Port), req.SenderMail,
                                 req.ReceiversMail, req.Username, password, mailOptions_);
  if (err) {
    log::Errorf("[API] send test mail failed, err: %s", err.Message());
    return respond::Error(c, 200, err.Message());
  }
  respond::NoContent(c);
}

}  // namespace tolvamgr::api::web::sysconfig
