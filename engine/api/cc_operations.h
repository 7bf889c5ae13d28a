// Consistency-check operations: set the schedule, the policy and the groups
// scheduled checks skip; start a check by hand and stop the current one;
// describe it all. They run after the whole common prologue and hold the
// service mutex until they answer. The scheduling itself is the check
// manager's.

#ifndef TOLVA_ENGINE_API_CC_OPERATIONS_H_
#define TOLVA_ENGINE_API_CC_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>

#include "engine/host/status.h"

namespace tvapi {
class CCDescribeReply;
class CCSetExcludedDGsRequest;
class CCSetPolicyRequest;
class CCSetScheduleModeRequest;
class CCStartManualTaskRequest;
class Void;
}  // namespace tvapi

namespace tolva {

class CCManager;
class ConfigSnapshot;
class TolvaConfig;
class TolvaDriveGroup;

// What the check operations reach of the service. Every call is made under
// the service mutex.
class CCService {
 public:
  virtual ~CCService() = default;
  // The check manager of this run; null while the service has none.
  virtual CCManager* cc_manager() = 0;
  virtual TolvaConfig& config() = 0;
  virtual const std::map<int32_t, std::shared_ptr<TolvaDriveGroup>>& drive_groups() const = 0;
  // Saves the configuration and marks drives, groups, virtual drives and the
  // consistency check changed. 0; negative when the file could not be
  // written: the configuration is then put back as `before` holds it, and
  // the caller takes back what else it changed.
  virtual int save_config_and_notify(const ConfigSnapshot& before) = 0;
  // Has the GPU thread relaunch the kernels and waits for it.
  virtual void restart_gpu_kernels() = 0;
};

class CCOperations {
 public:
  explicit CCOperations(CCService& service) : service_(service) {}

  Status CCDescribe(const tvapi::Void& request, tvapi::CCDescribeReply* reply);
  Status CCSetScheduleMode(const tvapi::CCSetScheduleModeRequest& request, tvapi::Void* reply);
  Status CCSetPolicy(const tvapi::CCSetPolicyRequest& request, tvapi::Void* reply);
  Status CCSetExcludedDGs(const tvapi::CCSetExcludedDGsRequest& request, tvapi::Void* reply);
  Status CCStartManualTask(const tvapi::CCStartManualTaskRequest& request, tvapi::Void* reply);
  Status CCStopCurrentTask(const tvapi::Void& request, tvapi::Void* reply);

 private:
  CCService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_CC_OPERATIONS_H_
