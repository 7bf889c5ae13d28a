// One mail as the transport sends it: the envelope addresses, the header lines and the HTML
// body, and its rendering into the text that follows DATA.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_MESSAGE_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::notification {

struct MailMessage {
  std::string From;
  std::string To;
  std::string Subject;
  std::string HtmlBody;
};

// The mail from `sender` to `receiver` with the subject and the body as "text/html".
MailMessage setMail(std::string sender, std::string receiver, std::string subject,
                    std::string body);

// An address goes into a header line and into MAIL FROM / RCPT TO as it stands: CR or LF
// would end that line and start another, "<" or ">" would close the path early. Such an
// address is refused ("invalid mail address: %q"), as is an empty one.
common::Error ValidateAddress(std::string_view address);

// A header value as the header line holds it: ASCII text unchanged, any other text as UTF-8
// encoded words (base64, each at most 75 characters, folded onto continuation lines).
std::string EncodeHeaderValue(std::string_view value);

// The body in quoted-printable form with CRLF line ends, lines at most 76 characters.
std::string QuotedPrintable(std::string_view body);

// The text that DATA carries (before dot-stuffing): header lines, a blank line and the body.
// `unix_seconds` dates it.
std::string RenderMessage(const MailMessage& mail, int64_t unix_seconds);

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_MESSAGE_H_
