// STAND-INS for collaborators whose own areas have not landed yet. Each keeps the contract its
// owner states, so the call sites stay as they are when the owner's version replaces it here.
#ifndef TOLVA_MGR_CMD_PENDING_H_
#define TOLVA_MGR_CMD_PENDING_H_

#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/mgrconfig/mgr_config.h"

namespace tolvamgr::cmd::pending {

// STAND-IN for the statistics files' InitRRD: logs its first line and makes nothing yet.
void InitRRD();

// STAND-IN for the mail settings' UpdateConf: a password that is not empty and differs from
// the stored text is stored encrypted, any other is kept as given; the whole settings are
// written with the SSL flag set.
void UpdateConf(mgrconfig::MGRConfig& conf, int port, const std::string& host,
                const std::string& senderMail, const std::string& username,
                const std::string& password, bool on);

// STAND-IN for SendTestMail: no mail can be sent yet, so it always fails (status 0).
common::Error SendTestMail(const std::string& host, int port, const std::string& sender,
                           const std::string& receiver, const std::string& user,
                           const std::string& password);

}  // namespace tolvamgr::cmd::pending

#endif  // TOLVA_MGR_CMD_PENDING_H_
