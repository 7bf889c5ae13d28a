// The certificate pair the web and external APIs serve unless the service file names its own.
// None ships with the product: each installation makes its own self-signed pair on the first
// start, naming localhost and this computer, with the key open to the service's account and
// the administrators only.
#ifndef TOLVA_MGR_CMD_SERVER_CERTIFICATE_H_
#define TOLVA_MGR_CMD_SERVER_CERTIFICATE_H_

#include <string>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::cmd {

// Makes a new pair at the two Windows paths when either file is missing; a present pair is
// left alone.
common::Error EnsureServerCertificate(const std::string& certPath, const std::string& keyPath);

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_SERVER_CERTIFICATE_H_
