// The alert mail of one user: the list of that user's events, sent over SMTP.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_SENDER_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_SENDER_H_

#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/notification/mail_views.h"
#include "mgr/internal/notification/smtp_client.h"

namespace tolvamgr::notification {

struct NotificationPayload {
  std::string Hostname;
  std::vector<common::Event> Events;
};

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual common::Error Send(const MailUser& user, const NotificationPayload& payload) = 0;
};

class MailSender : public MessageSender {
 public:
  MailSender(SmtpDialer dialer, std::string senderMail)
      : dialer_(std::move(dialer)), senderMail_(std::move(senderMail)) {}

  // One HTML mail to the user's address listing the payload's events in order. A failure is
  // MgrError status 0 (unknown) with the transport's text.
  common::Error Send(const MailUser& user, const NotificationPayload& payload) override;

 private:
  SmtpDialer dialer_;
  std::string senderMail_;
};

// The sender of the stored settings: the stored password decrypted when there is one.
std::shared_ptr<MessageSender> NewMailSender(const common::NotificationConf& settings,
                                             const SmtpOptions& options = {});

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_SENDER_H_
