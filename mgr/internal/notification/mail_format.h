// The texts of the alert and test mails. Everything that comes from outside the mail's own
// markup (event messages with their parameters, names, the host name) is HTML-escaped, so an
// event parameter cannot add markup or links to an administrator's mail.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_FORMAT_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_FORMAT_H_

#include <string>
#include <string_view>
#include <vector>

#include "mgr/internal/common/records.h"

namespace tolvamgr::notification {

inline constexpr char kAlertSubject[] = "Alert from Tolva Technology Quorvex™ Management Daemon";
inline constexpr char kTestSubject[] = "Test Mail from Tolva Server";
inline constexpr char kTestBody[] = "This is a test mail from tolva server\n";

// & < > " ' as entities.
std::string HtmlEscape(std::string_view text);

// "<li>[SEVERITY][CATEGORY] message</li>": the names in upper case, the message rendered
// from its template and parameters.
std::string formatContent(const common::Event& event);

// "<h2>Alerts generated from [host]:</h2><ul>lines joined by LF</ul>".
std::string formatBodyString(std::string_view hostname, const std::vector<std::string>& lines);

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_MAIL_FORMAT_H_
