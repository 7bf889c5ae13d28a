// PhysicalDriveList, PhysicalDriveListID and PhysicalDriveDescribe: the
// created drives as the API reports them, read under the service mutex. The
// rebuild report and the SMART page are read while the GPU kernels and the
// SMART worker may write them.

#include <cstring>
#include <string>

#include "engine/api/physical_drive_operations.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/config_store.h"
#include "engine/platform/byte_fields.h"
#include "engine/raid/drive_group.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// The values a list entry and a description share.
struct DriveReport {
  // Stays -1 while there is no IPC page to read.
  int32_t rebuilding_dg_id = -1;
  int32_t dg_state = tvapi::DGS_UNKNOWN;
  // The largest 64-bit value stands in when the drive has no group, so a missing end cannot be
  // taken for a rebuild that ends at 0.
  uint64_t rebuild_end_pos = ~0ull;
};

// Gathers what the drive object itself does not hold. The rebuilding group comes from one place in
// the IPC page and does not depend on `drive`, so drives of different groups can report the same
// id; state and end position come from the drive's own group.
DriveReport ReportOf(PhysicalDriveService& service, const TolvaPhysicalDrive& drive) {
  DriveReport report;
  // The page is null before the GPU is up. The id is 16 bits wide and signed, so a stored -1 is
  // still -1 after widening.
  if (const uint8_t* page = service.ipc_page())
    report.rebuilding_dg_id = ipc::Load<int16_t>(page, ipc::kReportedDriveGroup);
  // A drive outside any group has a negative dg_id. When the lookup finds nothing, or a null
  // group, the defaults of DriveReport stand.
  auto group = service.drive_groups().find(drive.dg_id());
  if (group != service.drive_groups().end() && group->second) {
    report.dg_state = group->second->state();
    // The end is what the group needs of a member, not the size of this drive: a larger
    // replacement still finishes at the group's figure.
    report.rebuild_end_pos = group->second->required_pd_sectors();
  }
  return report;
}

// Little-endian fields of the SMART page, as the host reads them.
uint64_t U64(const uint8_t* page, size_t offset) {
  uint64_t value;
  // The copy avoids reading through a cast pointer, which would need alignment. Bytes are not
  // swapped, so the host must be little-endian like the page, and the caller keeps offset + 8
  // within the page.
  std::memcpy(&value, page + offset, sizeof(value));
  return value;
}
uint32_t U32(const uint8_t* page, size_t offset) {
  return load_u32(page, offset);
}

// The NVMe SMART / Health Information page (log 02h) as the API spells it.
void DecodeSmartLog(const TolvaPhysicalDrive& drive, tvapi::NVMeSMARTLog* log) {
  const uint8_t* page = drive.smart_log();
  log->set_critical_warning(page[0]);
  // Taken from the drive object, not from bytes 1 and 2 of the page, which hold the temperature in
  // kelvin.
  log->set_temperature(static_cast<uint32_t>(drive.temperature()));
  log->set_available_spare(page[3]);
  log->set_spare_thresh(page[4]);
  log->set_percent_used(page[5]);
  log->set_endurance_group_critical_warning_summary(page[6]);
  // From here to byte 191 each counter is 128 bits wide, sent as two halves with the low one
  // first. A client adds them as high * 2^64 + low, so high 1 and low 5 mean 2^64 + 5.
  log->set_data_units_read_low(U64(page, 32));
  log->set_data_units_read_high(U64(page, 40));
  log->set_data_units_written_low(U64(page, 48));
  log->set_data_units_written_high(U64(page, 56));
  log->set_host_reads_low(U64(page, 64));
  log->set_host_reads_high(U64(page, 72));
  log->set_host_writes_low(U64(page, 80));
  log->set_host_writes_high(U64(page, 88));
  log->set_controller_busy_time_low(U64(page, 96));
  log->set_controller_busy_time_high(U64(page, 104));
  log->set_power_cycles_low(U64(page, 112));
  log->set_power_cycles_high(U64(page, 120));
  log->set_power_on_hours_low(U64(page, 128));
  log->set_power_on_hours_high(U64(page, 136));
  log->set_unsafe_shutdown_low(U64(page, 144));
  log->set_unsafe_shutdown_high(U64(page, 152));
  log->set_media_errors_low(U64(page, 160));
  log->set_media_errors_high(U64(page, 168));
  log->set_number_of_error_log_entries_low(U64(page, 176));
  log->set_number_of_error_log_entries_high(U64(page, 184));
  log->set_warning_composite_temperature_time(U32(page, 192));
  log->set_critical_composite_temperature_time(U32(page, 196));
  // The offset jumps from 196 to 216 because bytes 200 to 215 are not passed on.
  log->set_thermal_temperature_1_transition_count(U32(page, 216));
  log->set_thermal_temperature_2_transition_count(U32(page, 220));
  log->set_thermal_temperature_1_total_time(U32(page, 224));
  log->set_thermal_temperature_2_total_time(U32(page, 228));
}

// Fills one list entry. FillDetail sets the same fields on a different message type, so a field
// added here usually belongs there too.
void FillInfo(PhysicalDriveService& service, TolvaPhysicalDrive& drive,
              tvapi::PhysicalDriveInfo* info) {
  DriveReport report = ReportOf(service, drive);
  info->set_uuid(drive.uuid());
  info->set_guid(drive.guid());
  info->set_pd_id(drive.pd_id());
  info->set_dg_id(drive.dg_id());
  info->set_slot_id(drive.led_slot());
  info->set_model(drive.model());
  info->set_serial(drive.serial());
  info->set_sector_num(drive.usable_sectors());
  info->set_devpath(drive.dev_path());
  info->set_numa_node(drive.get_numa_node());
  info->set_state(static_cast<tvapi::PhysicalDriveState>(drive.state()));
  // Set whatever the drive's state, so a position alone does not show that a rebuild is running.
  // It is read against rebuild_end_pos below.
  info->set_rebuild_cur_pos(drive.rebuild_pos());
  info->set_rebuilding_dg_id(report.rebuilding_dg_id);
  info->set_dg_state(static_cast<tvapi::DriveGroupState>(report.dg_state));
  info->set_rebuild_end_pos(report.rebuild_end_pos);
  // The flag is the one PhysicalDriveEdit sets and clears for its "locating" attribute.
  info->set_is_locating((drive.flags() & tvapi::PDF_LOCATING) != 0);
}

void FillDetail(PhysicalDriveService& service, TolvaPhysicalDrive& drive,
                tvapi::PhysicalDriveDetailInfo* detail) {
  DriveReport report = ReportOf(service, drive);
  detail->set_uuid(drive.uuid());
  detail->set_guid(drive.guid());
  detail->set_pd_id(drive.pd_id());
  detail->set_dg_id(drive.dg_id());
  detail->set_slot_id(drive.led_slot());
  detail->set_model(drive.model());
  detail->set_serial(drive.serial());
  detail->set_sector_num(drive.usable_sectors());
  detail->set_devpath(drive.dev_path());
  detail->set_numa_node(drive.get_numa_node());
  detail->set_state(static_cast<tvapi::PhysicalDriveState>(drive.state()));
  detail->set_rebuild_cur_pos(drive.rebuild_pos());
  detail->set_rebuilding_dg_id(report.rebuilding_dg_id);
  detail->set_dg_state(static_cast<tvapi::DriveGroupState>(report.dg_state));
  detail->set_rebuild_end_pos(report.rebuild_end_pos);
  detail->set_is_locating((drive.flags() & tvapi::PDF_LOCATING) != 0);
  // Asking for the mutable submessage also marks it present, so each description carries a SMART
  // log.
  DecodeSmartLog(drive, detail->mutable_smart_log());
}

}  // namespace

Status PhysicalDriveOperations::PhysicalDriveList(const tvapi::PhysicalDriveListRequest& request,
                                                  tvapi::PhysicalDriveListReply* reply) {
  // The group id is checked only when it is the sole filter. An unknown group is an error, while a
  // known group without drives gives an empty list.
  if (!request.all() && !request.free() && service_.drive_groups().count(request.dg_id()) == 0)
    return Status(StatusCode::kNotFound, "DG" + std::to_string(request.dg_id()) + " not found");
  // The table is ordered by identifier, so entries do not come sorted by pd_id: PD3 may precede
  // PD0.
  for (const auto& [guid, drive] : service_.physical_drives()) {
    if (!drive) continue;
    bool listed = request.all() || (request.free() && drive->dg_id() < 0) ||
                  drive->dg_id() == request.dg_id();
    // The entry is added to the reply only once the drive is chosen; adding it earlier would leave
    // blank entries for the others.
    if (listed) FillInfo(service_, *drive, reply->add_physical_drives());
  }
  return Status();
}

Status PhysicalDriveOperations::PhysicalDriveListID(const tvapi::PhysicalDriveListIDRequest&,
                                                    tvapi::PhysicalDriveListIDReply* reply) {
  // Ids come out in identifier order, as in PhysicalDriveList, and null table entries are left
  // out.
  for (const auto& [guid, drive] : service_.physical_drives())
    if (drive) reply->add_pd_ids(static_cast<uint32_t>(drive->pd_id()));
  return Status();
}

// An id is resolved in two steps: the configuration turns it into an identifier, and the drive
// table turns that into the object. Both must succeed, since a configured drive may have no object
// in the table; either miss gives the same answer.
Status PhysicalDriveOperations::PhysicalDriveDescribe(
    const tvapi::PhysicalDriveDescribeRequest& request, tvapi::PhysicalDriveDescribeReply* reply) {
  std::string guid;
  const Status not_found(StatusCode::kNotFound,
                         "PD" + std::to_string(request.pd_id()) + " not found");
  if (service_.config().GetPhysicalDriveGuid(request.pd_id(), &guid) != 0) return not_found;
  auto found = service_.physical_drives().find(guid);
  if (found == service_.physical_drives().end() || !found->second) return not_found;
  // The reply is first touched here, after both lookups, so a refusal leaves it empty.
  FillDetail(service_, *found->second, reply->mutable_physical_drive_detail());
  return Status();
}

}  // namespace tolva
