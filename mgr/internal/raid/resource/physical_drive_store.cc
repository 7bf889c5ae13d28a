/*
 * Converts one engine record of a physical drive into a newly allocated entity, copying field by
 * field, casting state and type numbers to enums and trimming the model. PhysicalDriveStore hands
 * this function to its KeyedStore base as the parser.
 */
#include "mgr/internal/raid/resource/physical_drive_store.h"

#include <string_view>

namespace tolvamgr::raid::resource {

namespace {

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  // Empty or all-blank text ends here; otherwise substr would get npos as its start and throw.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  // For "  ab " first is 2 and last is 3, so two characters, "ab", are kept.
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

entity::PhysicalDriveRef parsePhysicalDrive(const quorvex::ManagedPhysicalDrive& record) {
  auto pd = std::make_shared<entity::PhysicalDriveEntity>();
  pd->Uuid = record.UUID;
  pd->Id = record.PDID;
  pd->DgId = record.DGID;
  pd->DgUuid = record.DGUUID;
  pd->SlotId = record.SlotID;
  pd->Guid = record.GUID;
  pd->DevPath = record.DevPath;
  pd->Model = TrimSpace(record.Model);
  pd->SectorNum = record.SectorNum;
  // The engine's numbers are cast as they are, so the enumerators must keep the values that the
  // engine uses.
  pd->State = static_cast<common::PhysicalDriveState>(record.State);
  pd->DgState = static_cast<common::DriveGroupState>(record.DGState);
  pd->Type = static_cast<common::PhysicalDriveType>(record.Type);
  pd->NumaNode = record.NumaNode;
  pd->RebuildingDgId = record.RebuildingDGID;
  pd->RebuildingDgUuid = record.RebuildingDGUUID;
  pd->RebuildCurPos = record.RebuildCurPos;
  pd->RebuildEndPos = record.RebuildEndPos;
  pd->RebuildEstimateTime = record.EstimateTime;
  pd->IsLocating = record.IsLocating;
  pd->GlobalHotspare = record.IsGlobalHotspare;
  pd->Wearout = record.Wearout;
  pd->CriticalWarning = record.CriticalWarning;
  pd->VolatileCache = record.Vwc;
  pd->HotspareDgUuids.assign(record.Hotspares.begin(), record.Hotspares.end());
  pd->LBAShift = record.LBAShift;
  pd->VWCAlwaysOn = record.VWCAlwaysOn;
  pd->SupportDiscardZero = record.SupportDiscardZero;
  pd->SupportWriteUncorrectable = record.SupportWriteUncorrectable;
  pd->AssumedClean = record.AssumedClean;
  pd->Serial = record.Serial;
  return pd;
}

}  // namespace tolvamgr::raid::resource
