// What the web UI asks about the service's host: its maker and model, whether the LED
// configuration of the engine can be used, local time, whether the power plan allows sleep,
// and its GPUs, processors, processes and network interfaces. All is read per request and
// nothing is kept.
#ifndef TOLVA_MGR_API_WEB_HOSTS_HOST_HANDLER_H_
#define TOLVA_MGR_API_WEB_HOSTS_HOST_HANDLER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/host/host_utilities.h"
#include "mgr/internal/host/network.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::api::web::hosts {

using httpserver::HttpContext;

// Whether the engine answers its LED configuration query (the service use case).
class LEDConfSource {
 public:
  virtual ~LEDConfSource() = default;
  virtual ::tolvamgr::common::Error GetLEDConf(const services::Context& ctx) = 0;
};

// Any use case with GetLEDConf(ctx) giving a Result, such as the service use case.
template <typename Usecase>
class LEDConfOf : public LEDConfSource {
 public:
  explicit LEDConfOf(const Usecase& usecase) : usecase_(usecase) {}
  ::tolvamgr::common::Error GetLEDConf(const services::Context& ctx) override {
    return usecase_.GetLEDConf(ctx).err;
  }

 private:
  const Usecase& usecase_;
};

struct Overview {
  std::string Vendor;
  std::string Product;
  bool LedValidated = false;
  static const respond::RecordInfo& Describe();
};

struct SystemTime {
  uint64_t Time = 0;  // Unix seconds
  std::string Zone;
  static const respond::RecordInfo& Describe();
};

struct sleepConfig {
  bool Enabled = false;
  static const respond::RecordInfo& Describe();
};

struct GPUInfo {
  std::string Name;
  std::string Brand;
  std::optional<std::string> Uuid;    // null when the tool reported none
  std::optional<std::string> Serial;  // likewise
  static const respond::RecordInfo& Describe();
};

// The processor as the machine reads it; every key is left out when its value is 0 or empty.
struct CPUInfo : host::CPUInfo {
  static const respond::RecordInfo& Describe();
};

struct Process {
  int64_t Pid = 0;
  static const respond::RecordInfo& Describe();
};

struct NetIface {
  std::string Name;
  static const respond::RecordInfo& Describe();
};

GPUInfo GetGPUInfo(const host::GPUInfo& gpu);

class HostHandler {
 public:
  using NetIfaceLister = std::function<::tolvamgr::common::Result<std::vector<host::netIface>>()>;
  // Every collaborator outlives the handler; `netIfaces` defaults to the system's list.
  HostHandler(host::HostUtilities& hostUtils, LEDConfSource& serviceUsecase,
              NetIfaceLister netIfaces = host::GetNetIfaces)
      : hostUtils_(hostUtils), serviceUsecase_(serviceUsecase), netIfaces_(std::move(netIfaces)) {}

  void GetSystemOverview(HttpContext& c);
  void GetLocalTime(HttpContext& c);
  void GetSleepConfig(HttpContext& c);
  void GetHostGPUs(HttpContext& c);
  void GetCPUInfo(HttpContext& c);
  // The platform has no process list: the utilities raise, and the server's recovery layer
  // answers HTTP 500.
  void GetProcs(HttpContext& c);
  void GetNetIfacesLocal(HttpContext& c);

 private:
  host::HostUtilities& hostUtils_;
  LEDConfSource& serviceUsecase_;
  NetIfaceLister netIfaces_;
};

}  // namespace tolvamgr::api::web::hosts

#endif  // TOLVA_MGR_API_WEB_HOSTS_HOST_HANDLER_H_
