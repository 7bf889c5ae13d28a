// Service-wide facts of the engine, each one engine call converted into the manager's types;
// nothing is cached.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_COMMON_REPO_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_COMMON_REPO_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/gpu_type.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/quorvex/tolva_api_client.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::raid::resource {

struct ServiceStatus {
  bool ServerReady = false;
  bool ControllerAvailable = false;
  bool NeedReboot = false;
};

// One entry of the engine's event catalogue (not the manager's own event types).
struct EventType {
  uint64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // template by message version
};

// One event the engine stored.
struct EventInfo {
  uint64_t ID = 0;
  uint64_t Epoch = 0;
  int32_t Severity = 0;
  uint64_t MessageVersion = 0;
  uint64_t EventType = 0;
  std::map<std::string, std::string> EventKeys;
};

class CommonRepo {
 public:
  explicit CommonRepo(std::shared_ptr<quorvex::TolvaAPIClient> client)
      : client(std::move(client)) {}

  common::Result<std::string> GetVersion(const services::Context& ctx) const;
  // GPU_UNKNOWN together with the error when the engine does not answer.
  common::Result<common::GPUType> GetGPUType(const services::Context& ctx) const;
  common::Result<common::LedConf> GetLEDConf(const services::Context& ctx) const;
  // On failure "failed to GetStatus from tolva server: <error>", keeping the engine's error.
  common::Result<ServiceStatus> GetStatus(const services::Context& ctx) const;
  common::Result<std::map<std::string, EventType>> GetEventTypes(
      const services::Context& ctx) const;
  // The engine's events from `start_time`, in its order; an empty list when there are none.
  common::Result<std::vector<EventInfo>> GetEvents(const services::Context& ctx,
                                                   uint64_t start_time) const;
  common::Result<quorvex::EngineUUID> GetUUID(const services::Context& ctx) const;
  // None when the engine answered.
  common::Error Ping(const services::Context& ctx) const;

 private:
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_COMMON_REPO_H_
