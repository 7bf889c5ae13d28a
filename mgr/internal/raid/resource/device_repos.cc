/*
 * Fetches the drive lists from the engine and indexes, lists, sorts and searches them. In the NVMe
 * and SCSI repositories Map makes the engine call and converts each drive, and the other methods
 * work on its result. BlockDeviceRepo has no client of its own: it merges or queries those two.
 * Since every call fetches again, two calls in a row can see different drives.
 */
#include "mgr/internal/raid/resource/device_repos.h"

#include <algorithm>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/raid/resource/errors.h"

namespace tolvamgr::raid::resource {

namespace {

// Values come out in ascending key order, because std::map iterates that way, so List returns
// drives by uuid and not in the engine's order.
template <typename Entity>
std::vector<Entity> ValuesOf(const std::map<std::string, Entity>& map) {
  std::vector<Entity> values;
  values.reserve(map.size());
  for (const auto& [key, value] : map) values.push_back(value);
  return values;
}

// Scans in key order and returns the first drive that matches by either name. A failed fetch keeps
// its own error and is not turned into ErrTargetNotFound; BlockDeviceRepo::GetByDevice depends on
// that difference.
template <typename Entity>
Result<Entity> FindByPathOrUuid(const Result<std::map<std::string, Entity>>& devices,
                                const std::string& device) {
  if (devices.err) return {{}, devices.err};
  for (const auto& [uuid, entity] : devices.value) {
    if (entity.DevPath == device || entity.Uuid == device) return {entity, {}};
  }
  return {{}, ErrTargetNotFound};
}

}  // namespace

entity::NVMeDriveEntity parseNVMeDrive(const quorvex::NVMeDrive& drive) {
  entity::NVMeDriveEntity e;
  // The NQN serves as the uuid, the same value Map uses as its key.
  e.Uuid = drive.Nqn;
  e.Model = drive.Model;
  e.Capacity = drive.Capacity;
  e.IsRoot = drive.IsRoot;
  e.DevPath = drive.DevPath;
  e.Type = common::TOLVA_ND;
  e.Vendor = drive.Vendor;
  e.Serial = drive.Serial;
  e.FwRev = drive.FwRev;
  e.Nsid = drive.Nsid;
  e.Address = drive.Address;
  e.NumaNode = drive.NumaNode;
  return e;
}

entity::SCSIDriveEntity parseSCSIDrive(const quorvex::SCSIDrive& drive) {
  entity::SCSIDriveEntity e;
  e.Uuid = drive.Wwid;
  e.Model = drive.Model;
  e.Capacity = drive.Capacity;
  e.IsRoot = drive.IsRoot;
  e.DevPath = drive.DevPath;
  // The type is fixed by the conversion and not read from the engine's record.
  e.Type = common::TOLVA_SD;
  e.Bound = drive.Bound;
  return e;
}

Result<std::map<std::string, entity::NVMeDriveEntity>> NVMeDriveRepo::Map(
    const Context& ctx) const {
  auto [drives, err] = client->GetNVMeDrives(ctx);
  if (err)
    return {{}, common::Wrap(log::Sprintf("cannot GetNVMeDrives from client: %w", err), err)};
  std::map<std::string, entity::NVMeDriveEntity> map;
  for (const auto& drive : drives) map[drive.Nqn] = parseNVMeDrive(drive);
  return {std::move(map), {}};
}

Result<std::vector<entity::NVMeDriveEntity>> NVMeDriveRepo::List(const Context& ctx) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  return {ValuesOf(map), {}};
}

Result<std::vector<entity::NVMeDriveEntity>> NVMeDriveRepo::Sorted(const Context& ctx,
                                                                   const Less& less) const {
  auto listed = List(ctx);
  // An error skips the sort and is returned as it came. Drives that `less` ranks equal stay in
  // List's order, which is by NQN.
  if (listed.ok()) std::stable_sort(listed.value.begin(), listed.value.end(), less);
  return listed;
}

Result<entity::NVMeDriveEntity> NVMeDriveRepo::GetByDevice(const Context& ctx,
                                                           const std::string& device) const {
  return FindByPathOrUuid(Map(ctx), device);
}

Result<entity::NVMeDriveEntity> NVMeDriveRepo::GetByNQN(const Context& ctx,
                                                        const std::string& nqn) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  auto it = map.find(nqn);
  if (it == map.end()) return {{}, ErrTargetNotFound};
  return {it->second, {}};
}

Result<std::map<std::string, entity::SCSIDriveEntity>> SCSIDriveRepo::Map(
    const Context& ctx) const {
  auto [drives, err] = client->GetSCSiDrives(ctx);
  if (err)
    return {{}, common::Wrap(log::Sprintf("cannot GetSCSiDrives from client: %w", err), err)};
  std::map<std::string, entity::SCSIDriveEntity> map;
  for (const auto& drive : drives) map[drive.Wwid] = parseSCSIDrive(drive);
  return {std::move(map), {}};
}

Result<std::vector<entity::SCSIDriveEntity>> SCSIDriveRepo::List(const Context& ctx) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  return {ValuesOf(map), {}};
}

Result<std::vector<entity::SCSIDriveEntity>> SCSIDriveRepo::Sorted(const Context& ctx,
                                                                   const Less& less) const {
  auto listed = List(ctx);
  if (listed.ok()) std::stable_sort(listed.value.begin(), listed.value.end(), less);
  return listed;
}

Result<entity::SCSIDriveEntity> SCSIDriveRepo::GetByDevice(const Context& ctx,
                                                           const std::string& device) const {
  return FindByPathOrUuid(Map(ctx), device);
}

Result<entity::SCSIDriveEntity> SCSIDriveRepo::GetByWWID(const Context& ctx,
                                                         const std::string& wwid) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  auto it = map.find(wwid);
  if (it == map.end()) {
    // Reported as an MgrError with its own code, whereas GetByNQN and both GetByDevice lookups
    // answer ErrTargetNotFound.
    return {{},
            common::MgrError(common::ErrNotFound,
                             "the mgr server could not find the requested resource")};
  }
  return {it->second, {}};
}

Result<std::map<std::string, common::BlockDevice>> BlockDeviceRepo::Map(const Context& ctx) const {
  auto nvme = ndRepo.Map(ctx);
  // A failed NVMe fetch ends the call before the SCSI list is requested.
  if (nvme.err) return {{}, nvme.err};
  auto scsi = sdRepo.Map(ctx);
  if (scsi.err) return {{}, scsi.err};
  std::map<std::string, common::BlockDevice> map;
  for (const auto& [uuid, device] : nvme.value) map[device.Uuid] = device;
  for (const auto& [uuid, device] : scsi.value) map[device.Uuid] = device;
  return {std::move(map), {}};
}

Result<std::vector<common::BlockDevice>> BlockDeviceRepo::List(const Context& ctx) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  return {ValuesOf(map), {}};
}

Result<std::map<std::string, common::BlockDevice>> BlockDeviceRepo::DevicePathMap(
    const Context& ctx) const {
  auto [map, err] = Map(ctx);
  if (err) return {{}, err};
  std::map<std::string, common::BlockDevice> by_path;
  // Runs in uuid order, so the greater uuid keeps a shared path: with uuids a and b both on
  // /dev/x, b is stored last and stays.
  for (const auto& [uuid, device] : map) by_path[device.DevPath] = device;
  return {std::move(by_path), {}};
}

// The repositories match a path or a uuid, so an NQN or WWID given as `dev_path` finds its drive
// too.
Result<common::BlockDevice> BlockDeviceRepo::GetByDevice(const Context& ctx,
                                                         const std::string& dev_path) const {
  auto nvme = ndRepo.GetByDevice(ctx, dev_path);
  if (nvme.ok()) return {nvme.value, {}};
  // Only not-found leads on to SCSI. Any other NVMe error is returned, because a SCSI match after
  // a failed NVMe fetch could hide an NVMe drive with the same path.
  if (!IsError(nvme.err, ErrTargetNotFound)) return {{}, nvme.err};
  auto scsi = sdRepo.GetByDevice(ctx, dev_path);
  if (scsi.err) return {{}, scsi.err};
  return {scsi.value, {}};
}

}  // namespace tolvamgr::raid::resource
