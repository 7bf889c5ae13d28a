// Configuration operations: edit, describe and delete the two parts of the
// stored configuration an administrator may change directly, the drive-slot
// LED configuration and the self-encrypting-drive key store. They run after
// the whole common prologue and hold the service mutex until they answer.
//
// SED keys are secrets: no answer carries one (describe lists the drive
// identifiers only), no log line names one, and the store keeps them only
// in their protected form. An edited LED configuration is applied without
// its enable command: only the shipped LED files may send raw requests to
// the management controller.

#ifndef TOLVA_ENGINE_API_CONFIG_OPERATIONS_H_
#define TOLVA_ENGINE_API_CONFIG_OPERATIONS_H_

#include "engine/host/status.h"

namespace tvapi {
class ConfigDeleteReply;
class ConfigDeleteRequest;
class ConfigDescribeReply;
class ConfigDescribeRequest;
class ConfigEditReply;
class ConfigEditRequest;
}  // namespace tvapi

namespace tolva {

class ConfigSnapshot;
class TolvaConfig;
class TolvaLedManager;

// What the configuration operations reach of the service. Every call is made
// under the service mutex.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
  virtual TolvaConfig& config() = 0;
  // The LED manager the drives light their slots through; null when the
  // service lights none.
  virtual TolvaLedManager* led_configuration() = 0;
  // Saves the configuration and marks drives, groups, virtual drives and the
  // consistency check changed. 0; negative when the file could not be
  // written: the configuration is then put back as `before` holds it, and
  // the caller takes back what else it changed.
  virtual int save_config_and_notify(const ConfigSnapshot& before) = 0;
};

class ConfigOperations {
 public:
  explicit ConfigOperations(ConfigService& service) : service_(service) {}

  Status ConfigEdit(const tvapi::ConfigEditRequest& request, tvapi::ConfigEditReply* reply);
  Status ConfigDescribe(const tvapi::ConfigDescribeRequest& request,
                        tvapi::ConfigDescribeReply* reply);
  Status ConfigDelete(const tvapi::ConfigDeleteRequest& request, tvapi::ConfigDeleteReply* reply);

 private:
  ConfigService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_CONFIG_OPERATIONS_H_
