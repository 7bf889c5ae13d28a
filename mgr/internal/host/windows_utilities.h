// The host utilities on Windows: GPUs from the vendor's report program, the power plan, WMI's
// computer and operating-system records and processors. It holds no state, so every
// operation may run on any thread at once.
#ifndef TOLVA_MGR_INTERNAL_HOST_WINDOWS_UTILITIES_H_
#define TOLVA_MGR_INTERNAL_HOST_WINDOWS_UTILITIES_H_

#include "mgr/internal/host/host_utilities.h"

namespace tolvamgr::host {

class WindowsUtilities : public HostUtilities {
 public:
  std::vector<GPUInfo> GetGPUs() override;
  // No sensor source on this platform: always empty.
  std::vector<GPUSensorInfo> GetGPUsSensorInfo() override;
  // Whether the active plan puts the machine to sleep or into hibernation after a time, on
  // mains or on battery power.
  common::Result<bool> IsSleepRelatedEnabled() override;
  SystemTime GetLocalTime() override;
  ServerInfo GetServerInfo() override;
  std::vector<CPUInfo> GetCpuInfo() override;
  CPUOverview GetCpuOverview() override;
  std::vector<Process> GetAllProcs() override;
  common::Result<PartitionTableForm> GetPartitionTable(const common::BlockDevice& dev) override;
  common::Result<std::string> GetEFIPartition(const common::BlockDevice& dev) override;
  common::Result<std::string> GetBootEFIDevice() override;
  common::Result<bool> IsDriveBusy(const std::string& devPath) override;
  common::Error ResetNode(mgrconfig::MGRConfig* config, bool fromAPI) override;
  common::Result<MDDrive> GetMdDriveInfo(const common::BlockDevice& dev, int partition) override;
  common::Result<std::vector<MDDrive>> GetMdDrives(const common::BlockDevice& dev) override;
};

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_WINDOWS_UTILITIES_H_
