// The TOML service file <install>\conf\service.conf: listen addresses and ports of the two
// APIs, the certificate pair they serve and the CA file of a TLS engine connection. Read
// afresh on every call; the defaults live only in the getters.
#ifndef TOLVA_MGR_INTERNAL_CONFIG_SERVICE_CONFIG_H_
#define TOLVA_MGR_INTERNAL_CONFIG_SERVICE_CONFIG_H_

#include <cstdint>
#include <string>
#include <utility>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::config {

struct Common {
  int64_t WebPort = 0;
  std::string WebAddr;
  int64_t ExternalPort = 0;
  std::string ExternalAddr;
};

struct SSL {
  std::string Key;
  std::string Cert;
};

struct Grpc {
  std::string RootCa;
};

struct ServiceConfig {
  Common common;
  SSL ssl;
  Grpc grpc;

  // WebPort, or 50060 when it is 0 or negative.
  int64_t GetWebPort() const;
  // "<address>:<port>": the trimmed address or "0.0.0.0", never with IPv6 brackets.
  std::string GetWebAddr() const;
  int64_t GetExternalPort() const;
  std::string GetExternalAddr() const;
  // (key, cert) as stored.
  std::pair<std::string, std::string> GetSSLInfo() const;
  std::string GetGrpcInfo() const;
};

// "C:\Program Files\Quorvex Management Console\conf\service.conf".
std::string ServiceConfigPath();

// What reading the file at `path` gives: the record, or why it failed. `missing` is set when
// the file's attributes cannot be read; `err` then holds the fixed "not existsed" text,
// otherwise "error reading TOML file: ..." or "error parsing TOML: ...".
struct LoadResult {
  ServiceConfig config;
  common::Error err;
  bool missing = false;
};
LoadResult LoadServiceConfig(const std::string& path);

// Reads the service file now. A missing file writes "[Config] config file not existsed, skip
// loading" to standard error behind the local date and time and raises a panic with that
// text; an unreadable or malformed one writes its error there and ends the process with 1.
ServiceConfig ServiceCfg();
ServiceConfig ServiceCfgAt(const std::string& path);

}  // namespace tolvamgr::config

#endif  // TOLVA_MGR_INTERNAL_CONFIG_SERVICE_CONFIG_H_
