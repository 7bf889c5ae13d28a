// Every engine operation the manager may ask for. Each takes the caller's token first and runs
// under it; a refused or failed call answers a manager error (see connection_wrapper.h), a
// value-giving operation zero values with any error. Operations this platform's engine does not
// offer answer "not supported" at once, without a call.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_API_CLIENT_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_API_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/quorvex/client_records.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::quorvex {

using common::Error;
using common::Result;
using services::Context;

// The identity of the engine's configuration, as its two halves.
struct EngineUUID {
  uint64_t Low = 0;
  uint64_t High = 0;
};

// The GPU type code that stands for "no known type".
inline constexpr int32_t kUnknownGPUType = 99999;

class TolvaAPIClient {
 public:
  virtual ~TolvaAPIClient() = default;

  virtual Error Ping(const Context& ctx) = 0;
  virtual Result<Status> GetStatus(const Context& ctx) = 0;
  virtual Result<std::string> GetVersion(const Context& ctx) = 0;
  // kUnknownGPUType with an error that wraps the call's error when the engine does not answer.
  virtual Result<int32_t> GetGPUType(const Context& ctx) = 0;
  virtual Result<EngineUUID> GetUUID(const Context& ctx) = 0;
  virtual Result<std::map<std::string, EventJSONEntity>> GetEventTypes(const Context& ctx) = 0;
  // The engine's events from `start_time` (Unix seconds) up to now, in the engine's order.
  virtual Result<std::vector<EventInfo>> GetEvents(const Context& ctx, uint64_t start_time) = 0;
  virtual Result<std::vector<NVMeDrive>> GetNVMeDrives(const Context& ctx) = 0;
  virtual Result<std::vector<SCSIDrive>> GetSCSiDrives(const Context& ctx) = 0;

  // The new drive's uuid. `restricted_size` in bytes, 0 for none.
  virtual Result<uint64_t> CreatePhysicalDrive(const Context& ctx, const std::string& device,
                                               bool doorbell_forward, uint64_t restricted_size) = 0;
  virtual Error ReplacePhysicalDrive(const Context& ctx, int pd_id,
                                     const std::string& new_device) = 0;
  virtual Error EditPhysicalDrive(const Context& ctx, int id, const std::string& attr,
                                  const std::string& value) = 0;
  virtual Error DeletePhysicalDrive(const Context& ctx, int id) = 0;

  // The new group's uuid. The engine takes no strip size, controller or journal at creation.
  virtual Result<uint64_t> CreateDriveGroup(const Context& ctx, const std::vector<int>& pd_ids,
                                            common::DriveGroupMode mode,
                                            common::DriveGroupInitType init_type,
                                            uint64_t strip_size, int cx_id, bool journal) = 0;
  // Any failure answers a TolvaError (17 for the missing kernel option, else 18).
  virtual Error EditDriveGroup(const Context& ctx, int id, const std::string& attr,
                               const std::string& value) = 0;
  virtual Error DeleteDriveGroup(const Context& ctx, int id) = 0;

  // The new drive's uuid; `size` in bytes, 0 for all free space. The serial is not sent.
  virtual Result<uint64_t> CreateVirtualDrive(const Context& ctx, int dg_id, uint64_t size,
                                              const std::string& serial) = 0;
  virtual Error EditVirtualDrive(const Context& ctx, int dg_id, int vd_id, int cache_dg_id,
                                 int cache_vd_id, uint32_t indirection_unit, bool force,
                                 const std::string& attr, const std::string& value) = 0;
  // A refused delete answers a TolvaError (10 for a drive in use, else 18).
  virtual Error DeleteVirtualDrive(const Context& ctx, int dg_id, int vd_id, bool force) = 0;

  virtual Error SetCcSchedule(const Context& ctx, common::ConsistencyCheckScheduleMode mode,
                              uint64_t epoch) = 0;
  virtual Error SetCcPolicy(const Context& ctx, common::ConsistencyCheckPolicy policy) = 0;
  virtual Error StartCcManualTask(const Context& ctx, const std::vector<int>& dg_ids,
                                  common::ConsistencyCheckPolicy policy) = 0;
  virtual Error StopCcCurrentTask(const Context& ctx) = 0;
  virtual Error SetCcExcludedDGs(const Context& ctx, const std::vector<int>& dg_ids) = 0;

  // True when the engine describes its LED configuration; false and the error otherwise.
  virtual Result<bool> HasLedConf(const Context& ctx) = 0;

  virtual Error DisconnectRemoteTarget(const Context& ctx, int id) = 0;
  virtual void Close() = 0;

  // Not offered by this platform's engine.
  virtual Error StartCopyback(const Context& ctx, int src_id, int dst_id, bool spare) = 0;
  virtual Error StopCopyback(const Context& ctx, int pd_id) = 0;
  virtual Error ExportVirtualDrive(const Context& ctx, int dg_id, int vd_id,
                                   const std::vector<int>& target_ids) = 0;
  virtual Error UnexportVirtualDrive(const Context& ctx, int dg_id, int vd_id,
                                     const std::vector<int>& target_ids) = 0;
  virtual Error AddVirtualDriveCache(const Context& ctx, int dg_id, int vd_id, int cache_dg_id,
                                     int cache_vd_id, uint32_t indirection_unit) = 0;
  virtual Error RemoveVirtualDriveCache(const Context& ctx, int dg_id, int vd_id, bool force) = 0;
  virtual Error ReplaceController(const Context& ctx, int id) = 0;
  virtual Error DeleteController(const Context& ctx, int id) = 0;
  virtual Error EnableController(const Context& ctx, int id) = 0;
  virtual Error DisableController(const Context& ctx, int id, bool force) = 0;
  virtual Result<uint64_t> CreateExportTarget(const Context& ctx, const std::string& iface,
                                              const std::string& ip, common::ETTransType trans_type,
                                              common::ETAddrFam addr_fam,
                                              const std::string& service_id) = 0;
  virtual Error DeleteExportTarget(const Context& ctx, int id, bool force) = 0;
  virtual Result<uint64_t> ConnectRemoteTarget(const Context& ctx, common::RTTransType trans_type,
                                               const std::string& trans_addr,
                                               common::RTAddrFam addr_fam,
                                               const std::string& service_id) = 0;
  virtual Result<uint64_t> ImportMDDrive(const Context& ctx, const std::string& device1,
                                         const std::string& device2) = 0;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_API_CLIENT_H_
