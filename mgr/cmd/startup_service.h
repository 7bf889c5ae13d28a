// Starting the management service: one pass builds all of it (service file, engine connection,
// database, configuration file, accounts and roles, statistics files, engine clients, resource
// model, audit log and every long-running service in its guard tree), then the root goes to
// the Windows service shell, and the call returns when the tree has stopped. Until the shell
// starts the tree nothing runs: the steps before only build objects and open or create files.
#ifndef TOLVA_MGR_CMD_STARTUP_SERVICE_H_
#define TOLVA_MGR_CMD_STARTUP_SERVICE_H_

#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::cmd {

// The transport credentials of the engine connection: plaintext without `root_ca`, else TLS
// trusting only the certificates of that file. A file that cannot be read or holds no PEM
// certificate is refused before anything else is opened.
common::Result<std::shared_ptr<grpc::ChannelCredentials>> EngineCredentials(
    const std::string& rootCa);

void startupService();

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_STARTUP_SERVICE_H_
