// Imported Linux software-RAID (md) drive groups: their description in the MD configuration
// file (/etc/tolva/tolva_md.conf, changed under /var/lock/tolva_md.lock), and their states as
// mdadm and the kernel's md files under /sys report them. Every host path is taken under a root
// folder (the value of TOLVA_MD_ROOT, empty by default), so that a fixture tree can stand in.
#ifndef TOLVA_CTL_MDUTIL_MD_STORE_H_
#define TOLVA_CTL_MDUTIL_MD_STORE_H_

#include <cstdint>
#include <map>
#include <string>

#include "ctl/common/status.h"
#include "tolvaapi_private.pb.h"

namespace tolvactl::mdutil {

inline constexpr char kMDConfigPath[] = "/etc/tolva/tolva_md.conf";
inline constexpr char kMDLockPath[] = "/var/lock/tolva_md.lock";

// The details of one md array.
struct MD {
  std::string Name;
  std::string Metadata;
  std::string UUID;
  std::string Level;
  std::string State;
  int NrDevices = 0;
  std::map<uint32_t, std::string> Devices;
  std::map<std::string, std::string> DeviceState;
  uint64_t Capacity = 0;
  double SyncStatus = 0;
  uint64_t SyncPos = 0;
};

// The host path of a Linux path under the root folder.
std::string HostPath(const std::string& path);

// An absent file is an empty configuration.
Status LoadMDConfig(tvapi::MDConfig* config);
// Written to a temporary file, flushed and renamed over the old one: a reader sees the old or
// the new configuration, never part of one.
Status SaveMDConfig(const tvapi::MDConfig& config);
// Removes one drive group and its physical drives, under the lock.
Status DeleteDG(uint32_t id);

Status GetMDInfo(const std::string& device_path, MD* md);
Status GetMDInfoByUUID(const std::string& uuid, MD* md);
// "/dev/" and the block device of the NVMe namespace whose subsystem NQN is `nqn`.
Status GetNvmeDevicePath(const std::string& nqn, std::string* path);

// "/dev/nvme0n1p2" -> "/dev/nvme0n1".
std::string TrimPartitionSuffix(const std::string& path);

std::string GetPDState(const tvapi::MDDriveGroup& dg, const std::string& nqn);
std::string GetDGState(const tvapi::MDDriveGroup& dg);

}  // namespace tolvactl::mdutil

#endif  // TOLVA_CTL_MDUTIL_MD_STORE_H_
