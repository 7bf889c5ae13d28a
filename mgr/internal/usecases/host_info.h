// What the prechecks ask of the host they run on: its identity and operating system, and the
// drive and partition facts that only a Linux host can answer.
#ifndef TOLVA_MGR_INTERNAL_USECASES_HOST_INFO_H_
#define TOLVA_MGR_INTERNAL_USECASES_HOST_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"

namespace tolvamgr::usecases {

struct ServerInfo {
  std::string Vendor;
  std::string Product;
  std::string OsName;
};

// One software RAID array found on a drive.
struct MDDrive {
  std::string Level;
  std::string Uuid;
  uint64_t Events = 0;
  std::string DevPath;
};

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // Fields the host could not tell stay empty.
  virtual ServerInfo GetServerInfo() const = 0;
  virtual common::Result<std::string> GetEFIPartition(const common::BlockDevice& bd) const = 0;
  virtual common::Result<std::vector<MDDrive>> GetMdDrives(const common::BlockDevice& bd) const = 0;
};

// The Windows host: identity and system caption from WMI; partitions and software RAID
// arrays are not readable here, so those two answer "not implemented" and "not supported".
// Failures come back as values, so a precheck that asks refuses the request instead of
// ending the process.
class WindowsHostInfo : public HostInfo {
 public:
  ServerInfo GetServerInfo() const override;
  common::Result<std::string> GetEFIPartition(const common::BlockDevice& bd) const override;
  common::Result<std::vector<MDDrive>> GetMdDrives(const common::BlockDevice& bd) const override;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_HOST_INFO_H_
