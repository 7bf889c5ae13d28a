/*
 * Loads the service's TOML settings in stages: check that the file exists, read its bytes, parse
 * them, then copy the known keys into a ServiceConfig. LoadServiceConfig reports a failure in its
 * result, whereas ServiceCfgAt turns a missing file into a panic and other failures into the end
 * of the process. The record keeps the raw file values and the getters fill in default ports and
 * addresses, so code that needs a usable value must go through them.
 */
#include "mgr/internal/config/service_config.h"

#include <windows.h>

#include <toml++/toml.h>

#include "mgr/internal/common/records.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::config {

namespace {

constexpr char kMissingText[] = "[Config] config file not existsed, skip loading";

// A text of blanks only gives an empty string, which JoinAddress then treats as no address.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string JoinAddress(const std::string& addr, int64_t port) {
  std::string host = Trim(addr);
  if (host.empty()) host = "0.0.0.0";
  return host + ":" + std::to_string(port);
}

// Reads one key of a table into `out`. A key of another TOML type fails the whole file, as a
// decoder into typed fields does.
template <typename T, typename Out>
bool ReadKey(const toml::table& table, std::string_view table_name, std::string_view key, Out& out,
             std::string& error) {
  const toml::node* node = table.get(key);
  // An absent key is no failure: `out` keeps the value it had.
  if (node == nullptr) return true;
  // Matches the exact TOML type, so the text "8443" is refused for a port instead of being
  // converted.
  const auto* value = node->as<T>();
  if (value == nullptr) {
    error = "toml: cannot decode " +
            std::string(toml::impl::node_type_friendly_names[static_cast<int>(node->type())]) +
            " into " + std::string(table_name) + "." + std::string(key);
    return false;
  }
  out = static_cast<Out>(value->get());
  return true;
}

bool Decode(const toml::table& root, ServiceConfig& config, std::string& error) {
  // Finds a top-level table. An absent one succeeds with a null `out`, but a plain value such as
  // `common = 3` fails.
  auto table = [&](std::string_view name, const toml::table*& out) {
    const toml::node* node = root.get(name);
    out = nullptr;
    if (node == nullptr) return true;
    out = node->as_table();
    if (out == nullptr) error = "toml: cannot decode " + std::string(name) + " into a table";
    return out != nullptr;
  };
  const toml::table* common = nullptr;
  const toml::table* ssl = nullptr;
  const toml::table* grpc = nullptr;
  // Checked before any key is read, so a name of the wrong type leaves the record untouched.
  if (!table("common", common) || !table("ssl", ssl) || !table("grpc", grpc)) return false;
  // The || chain stops at the first bad key, so `error` describes that one; fields read before it
  // stay filled.
  if (common != nullptr &&
      (!ReadKey<int64_t>(*common, "common", "web_port", config.common.WebPort, error) ||
       !ReadKey<std::string>(*common, "common", "web_addr", config.common.WebAddr, error) ||
       !ReadKey<int64_t>(*common, "common", "external_port", config.common.ExternalPort, error) ||
       !ReadKey<std::string>(*common, "common", "external_addr", config.common.ExternalAddr,
                             error))) {
    return false;
  }
  if (ssl != nullptr && (!ReadKey<std::string>(*ssl, "ssl", "ssl_key", config.ssl.Key, error) ||
                         !ReadKey<std::string>(*ssl, "ssl", "ssl_cert", config.ssl.Cert, error))) {
    return false;
  }
  if (grpc != nullptr &&
      !ReadKey<std::string>(*grpc, "grpc", "root_ca", config.grpc.RootCa, error)) {
    return false;
  }
  return true;
}

}  // namespace

int64_t ServiceConfig::GetWebPort() const {
  // A name before :: is looked up among namespaces and types only, so common::WebDefaultPort does
  // not mean the `common` member.
  return common.WebPort <= 0 ? common::WebDefaultPort : common.WebPort;
}
std::string ServiceConfig::GetWebAddr() const {
  return JoinAddress(common.WebAddr, GetWebPort());
}
int64_t ServiceConfig::GetExternalPort() const {
  return common.ExternalPort <= 0 ? common::ExternalDefaultPort : common.ExternalPort;
}
std::string ServiceConfig::GetExternalAddr() const {
  return JoinAddress(common.ExternalAddr, GetExternalPort());
}
std::pair<std::string, std::string> ServiceConfig::GetSSLInfo() const {
  return {ssl.Key, ssl.Cert};
}
std::string ServiceConfig::GetGrpcInfo() const {
  return grpc.RootCa;
}

std::string ServiceConfigPath() {
  return std::string(common::InstallDir) + "\\conf\\service.conf";
}

LoadResult LoadServiceConfig(const std::string& path) {
  LoadResult result;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    result.missing = true;
    result.err = common::NewError(kMissingText);
    return result;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.err = common::NewError("error reading TOML file: open " + path + ": Windows error " +
                                  std::to_string(GetLastError()));
    return result;
  }
  std::string bytes;
  char buffer[4096];
  DWORD n = 0;
  BOOL ok = TRUE;
  // ReadFile succeeds with n == 0 at the end of the file, so `ok` tells a full read from a failed
  // one.
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) && n > 0)
    bytes.append(buffer, n);
  // Saved before CloseHandle can replace it.
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    result.err = common::NewError("error reading TOML file: read " + path + ": Windows error " +
                                  std::to_string(error));
    return result;
  }
  toml::table parsed;
  try {
    parsed = toml::parse(bytes, path);
  } catch (const toml::parse_error& e) {
    result.err = common::NewError("error parsing TOML: " + std::string(e.description()));
    return result;
  }
  std::string decode_error;
  // On failure `config` may already hold some of the file's values, so callers must check `err`
  // first.
  if (!Decode(parsed, result.config, decode_error)) {
    result.err = common::NewError("error parsing TOML: " + decode_error);
  }
  return result;
}

ServiceConfig ServiceCfgAt(const std::string& path) {
  LoadResult result = LoadServiceConfig(path);
  // Tested before `err`, which is set for a missing file too; the other order would exit instead
  // of raising the panic.
  if (result.missing) {
    log::WriteStderr(log::StderrTimePrefix() + kMissingText + "\n");
    log::RaisePanic(kMissingText);
  }
  if (result.err) {
    log::WriteStderr(log::StderrTimePrefix() + result.err.Message() + "\n");
    ExitProcess(1);
  }
  return result.config;
}

ServiceConfig ServiceCfg() {
  return ServiceCfgAt(ServiceConfigPath());
}

}  // namespace tolvamgr::config
