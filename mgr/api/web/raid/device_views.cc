/*
 * Turns drive entities into the rows of the NVMe and SCSI lists and builds the filter offer shown
 * with them. The parse functions copy one entity into one row, sharing the part common to both
 * drive types, and the Describe functions map the members to their JSON names. The filter keys tie
 * the two sides together: those declared on the shared row are the ones the offer targets.
 */
#include "mgr/api/web/raid/device_views.h"

#include <set>

namespace tolvamgr::api::web::raid {

namespace {

using respond::Record;
using respond::RecordInfo;

// Values are matched to the members by position, so this order must follow the declaration in
// BlockDeviceInfo. Uuid and Model are both strings: swapping them would still compile and show
// each under the other's name.
BlockDeviceInfo BlockDeviceOf(const common::BlockDevice& bd) {
  return BlockDeviceInfo{bd.Uuid,    bd.Model,         bd.Capacity,
                         bd.DevPath, bd.IsProgressing, bd.UpdatedAt};
}

}  // namespace

const RecordInfo& BlockDeviceInfo::Describe() {
  using B = BlockDeviceInfo;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this first initialization thread-safe.
  static const RecordInfo info = Record<B>("raid.BlockDeviceInfo")
                                     .Field(&B::Uuid, "uuid")
                                     .Field(&B::Model, "model")
                                     .FilterKey("model")
                                     .Field(&B::Capacity, "capacity")
                                     .FilterKey("capacity")
                                     .Field(&B::DevPath, "dev_path")
                                     .Field(&B::IsProgressing, "is_progressing")
                                     .Field(&B::UpdatedAt, "updated_at")
                                     .Build();
  return info;
}

const RecordInfo& SCSiDriveInfo::Describe() {
  // A SCSI row adds nothing of its own, so its description consists of the embedded shared fields.
  static const RecordInfo info =
      Record<SCSiDriveInfo>("raid.SCSiDriveInfo").Embed<BlockDeviceInfo>().Build();
  return info;
}

const RecordInfo& NVMeDriveInfo::Describe() {
  using N = NVMeDriveInfo;
  static const RecordInfo info = Record<N>("raid.NVMeDriveInfo")
                                     .Embed<BlockDeviceInfo>()
                                     .Field(&N::Vendor, "vendor")
                                     .Field(&N::Serial, "serial")
                                     .Field(&N::FwRev, "fw_rev")
                                     .Field(&N::Nsid, "nsid")
                                     .Field(&N::Address, "address")
                                     .Field(&N::NumaNode, "numa_node")
                                     .Build();
  return info;
}

const RecordInfo& DeviceFilterOptions::Describe() {
  using F = DeviceFilterOptions;
  // The target keys must match the filter keys of BlockDeviceInfo, "capacity" and "model";
  // renaming one side alone would leave an offer that points at no field.
  static const RecordInfo info = Record<F>("raid.DeviceFilterOptions")
                                     .Field(&F::Capacity, "capacity")
                                     .FilterTargetKey("capacity")
                                     .Field(&F::Model, "model")
                                     .FilterTargetKey("model")
                                     .Build();
  return info;
}

NVMeDriveInfo parseNVMeDrive(const entity::NVMeDriveEntity& nd) {
  NVMeDriveInfo row;
  // The cast assigns only the shared base part of the row; the NVMe members keep their defaults
  // until they are set below.
  static_cast<BlockDeviceInfo&>(row) = BlockDeviceOf(nd);
  row.Vendor = nd.Vendor;
  row.Serial = nd.Serial;
  row.FwRev = nd.FwRev;
  row.Nsid = nd.Nsid;
  row.Address = nd.Address;
  row.NumaNode = nd.NumaNode;
  return row;
}

SCSiDriveInfo parseSCSIDrive(const entity::SCSIDriveEntity& sd) {
  SCSiDriveInfo row;
  static_cast<BlockDeviceInfo&>(row) = BlockDeviceOf(sd);
  return row;
}

DeviceFilterOptions getDeviceFilterOptions(const std::vector<const common::BlockDevice*>& drives) {
  // The set drops repeats and sorts by name: drives of models B, A and B offer A, then B. With no
  // drives the model offer is empty.
  std::set<std::string> models;
  for (const common::BlockDevice* bd : drives) models.insert(bd->Model);
  DeviceFilterOptions o;
  o.Capacity = respond::RangeOption<uint64_t>::Offer({"ge", "le"});
  o.Model = respond::MultiSelectOption<std::string>::Offer(
      {"in"}, std::vector<std::string>(models.begin(), models.end()));
  return o;
}

}  // namespace tolvamgr::api::web::raid
