// The SMTP client of the alert and test mails: one connection per mail. Port 465 speaks TLS
// from the first byte; any other port starts in the clear and upgrades with STARTTLS when the
// server offers it. Every TLS session checks the server's chain against the trust store and
// that the certificate names the configured host. A login is sent only inside TLS.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_CLIENT_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_CLIENT_H_

#include <chrono>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/notification/mail_message.h"

namespace tolvamgr::notification {

inline constexpr int kImplicitTlsPort = 465;

struct SmtpOptions {
  // PEM file of the certificates trusted as roots; empty: the system's trust store.
  std::string ca_file;
  // Name lookup and TCP connect together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Each later exchange (TLS handshake, one command and its reply): a server that stops
  // answering must not hold the mail cycle for ever. The limits are the waits SMTP allows a
  // server; the reply to the end of the mail may take longest (the server checks the mail),
  // and giving up early would send the mail again at the next cycle.
  std::chrono::milliseconds io_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds data_timeout = std::chrono::minutes(10);
};

// Where and as whom a mail is sent; `password` is the clear text.
struct SmtpDialer {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  SmtpOptions options;
};

// Connects, upgrades, logs in if there is a user name and the server offers AUTH, sends the
// one mail and quits. The error text says what failed: a reply ("535 5.7.8 ..."), a
// connection or TLS failure, "unencrypted connection" when a login would go in the clear,
// or a refused address.
common::Error SendMail(const SmtpDialer& dialer, const MailMessage& mail);

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_CLIENT_H_
