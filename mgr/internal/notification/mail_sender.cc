/*
 * Turns one user's events into a single alert mail and hands it to the SMTP transport.
 * NewMailSender builds the dialer from the stored settings once, and each Send uses it again.
 */
#include "mgr/internal/notification/mail_sender.h"

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/notification/mail_format.h"
#include "mgr/internal/notification/mail_message.h"

namespace tolvamgr::notification {

common::Error MailSender::Send(const MailUser& user, const NotificationPayload& payload) {
  std::vector<std::string> lines;
  lines.reserve(payload.Events.size());
  // Keeps the payload's order; an empty payload still yields a mail, with an empty list.
  for (const common::Event& event : payload.Events) lines.push_back(formatContent(event));
  MailMessage mail =
      setMail(senderMail_, user.Email, kAlertSubject, formatBodyString(payload.Hostname, lines));
  common::Error err = SendMail(dialer_, mail);
  // Only the transport's text survives; its own error code is replaced by ErrUnknown.
  if (err) return common::MgrError(common::ErrUnknown, err.Message());
  return common::Error();
}

std::shared_ptr<MessageSender> NewMailSender(const common::NotificationConf& settings,
                                             const SmtpOptions& options) {
  std::string password;
  // An empty stored password skips decryption and reaches the dialer empty.
  if (!settings.Password.empty()) password = common::DecryptPasswordWithAES(settings.Password);
  SmtpDialer dialer{settings.Host, settings.Port, settings.Username, password, options};
  return std::make_shared<MailSender>(std::move(dialer), settings.SenderMail);
}

}  // namespace tolvamgr::notification
