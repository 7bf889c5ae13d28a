// The start-up of the management service: builds the whole service in one pass (service file,
// engine connection, database, configuration file, accounts and roles, statistics files,
// engine clients, resource model, audit log and every long-running service in its guard
// tree), hands the root to the Windows service shell and returns once the tree has stopped.
// Nothing runs before the shell starts the tree; every step before it only builds objects and
// opens or creates files.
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
