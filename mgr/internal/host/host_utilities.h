// The questions the management service asks about the machine it runs on, behind one
// interface so that the start-up picks the platform's answers once (`hostUtils`).
#ifndef TOLVA_MGR_INTERNAL_HOST_HOST_UTILITIES_H_
#define TOLVA_MGR_INTERNAL_HOST_HOST_UTILITIES_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/host/host_types.h"

namespace tolvamgr::mgrconfig {
class MGRConfig;
}

namespace tolvamgr::host {

class HostUtilities {
 public:
  virtual ~HostUtilities() = default;
  virtual std::vector<GPUInfo> GetGPUs() = 0;
  virtual std::vector<GPUSensorInfo> GetGPUsSensorInfo() = 0;
  virtual common::Result<bool> IsSleepRelatedEnabled() = 0;
  virtual SystemTime GetLocalTime() = 0;
  virtual ServerInfo GetServerInfo() = 0;
  virtual std::vector<CPUInfo> GetCpuInfo() = 0;
  virtual CPUOverview GetCpuOverview() = 0;
  // The operations below serve drive and partition handling of another platform; where the
  // platform has none they raise (log::Panic) rather than answer.
  virtual std::vector<Process> GetAllProcs() = 0;
  virtual common::Result<PartitionTableForm> GetPartitionTable(const common::BlockDevice& dev) = 0;
  virtual common::Result<std::string> GetEFIPartition(const common::BlockDevice& dev) = 0;
  virtual common::Result<std::string> GetBootEFIDevice() = 0;
  virtual common::Result<bool> IsDriveBusy(const std::string& devPath) = 0;
  virtual common::Error ResetNode(mgrconfig::MGRConfig* config, bool fromAPI) = 0;
  virtual common::Result<MDDrive> GetMdDriveInfo(const common::BlockDevice& dev, int partition) = 0;
  virtual common::Result<std::vector<MDDrive>> GetMdDrives(const common::BlockDevice& dev) = 0;
};

// The process-wide instance; none until the start-up sets it.
std::shared_ptr<HostUtilities> hostUtils();
void SetHostUtils(std::shared_ptr<HostUtilities> utils);

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_HOST_UTILITIES_H_
