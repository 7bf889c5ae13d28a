/*
 * One function only logs, one always fails, and one does real work: it builds a complete set of
 * mail settings, settling how the password is stored, and writes it through the config object it
 * is given.
 */
#include "mgr/cmd/pending.h"

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::cmd::pending {

void InitRRD() {
  log::Infof("[RRD] Initializing RRD folder ...");
}

void UpdateConf(mgrconfig::MGRConfig& conf, int port, const std::string& host,
                const std::string& senderMail, const std::string& username,
                const std::string& password, bool on) {
  common::NotificationConf stored = conf.GetNotification();
  common::NotificationConf next;
  next.Port = port;
  next.Host = host;
  next.SenderMail = senderMail;
  next.Username = username;
  next.On = on;
  next.Ssl = true;
  // A caller that sends back the stored text keeps it unchanged, since encrypting it again would
  // wrap it twice.
  next.Password = !password.empty() && password != stored.Password
                      ? common::EncryptPasswordWithAES(password)
                      : password;
  conf.UpdateNotification(next);
}

common::Error SendTestMail(const std::string&, int, const std::string&, const std::string&,
                           const std::string&, const std::string&) {
  return common::MgrError(common::ErrUnknown, "sending mail is not available in this build");
}

}  // namespace tolvamgr::cmd::pending
