/*
 * Converts the engine's drive-group records into entities for DriveGroupStore. parseDriveGroup
 * picks the route by group id: both routes start with ParseCommon, and an ordinary group then adds
 * its background state, its flags and the settings that arrive as text attributes. No route
 * reports an error; a missing or unknown attribute turns into a neutral value instead.
 */
#include "mgr/internal/raid/resource/drive_group_store.h"

#include <cctype>
#include <string>

#include "mgr/internal/common/records.h"

namespace tolvamgr::raid::resource {

namespace {

// The engine counts drive-group space in blocks of 4 KiB.
constexpr uint64_t kBlockBytes = 4096;

// An absent attribute and an empty one look the same to callers. The lookup uses find because
// operator[] would insert and cannot be used on a const map.
std::string Attr(const quorvex::ManagedDriveGroup& record, const std::string& key) {
  auto it = record.Attrs.find(key);
  return it == record.Attrs.end() ? std::string() : it->second;
}

// Only the exact upper-case word counts: the engine writes it so, and anything else is off.
bool Enabled(const quorvex::ManagedDriveGroup& record, const std::string& key) {
  return Attr(record, key) == "ENABLE";
}

// What both conversions share: identity, sizes, mode and state, the identity strings, the
// stripe and cache settings, the members.
void ParseCommon(const quorvex::ManagedDriveGroup& record, entity::DriveGroupEntity& dg) {
  dg.Uuid = record.UUID;
  dg.Id = record.DGID;
  // Block counts become bytes in uint64_t: 256 blocks give 256 * 4096 = 1048576 bytes. Counts from
  // 2^52 up would wrap.
  dg.Capacity = record.BlockNum * kBlockBytes;
  dg.Free = record.FreeBlockNum * kBlockBytes;
  dg.Used = record.UsedBlockNum * kBlockBytes;
  dg.Mode = static_cast<common::DriveGroupMode>(record.Mode);
  dg.State = static_cast<common::DriveGroupState>(record.State);
  dg.Nqn = record.NQN;
  dg.Vendor = record.Vendor;
  dg.Model = record.Model;
  dg.Serial = record.Serial;
  dg.FwRev = record.FwRev;
  dg.StripShift = record.StripShift;
  dg.CurVwc = record.CurVWC;
  dg.SavedVwc = record.SavedVWC;
  dg.AllSsd = record.IsAllSSD;
  dg.VdNum = record.VDNum;
  dg.PdUuids.assign(record.PDUUIDs.begin(), record.PDUUIDs.end());
}

}  // namespace

common::DriveGroupSpeedMode getDGRebuildSpeed(std::string_view text) {
  std::string lower(text);
  // std::tolower needs a value that fits unsigned char; without the inner cast a negative char
  // would be undefined behaviour.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "low") return common::DGSM_LOW;
  if (lower == "normal") return common::DGSM_NORMAL;
  if (lower == "high") return common::DGSM_HIGH;
  if (lower == "extreme") return common::DGSM_EXTREME;
  // Nothing is trimmed, so "High" gives DGSM_HIGH but " high" with a leading space ends here.
  return common::DGSM_PLACE_HOLDER;
}

bool isMdDriveGroup(int32_t id) {
  return id == common::MdDg0;
}

entity::DriveGroupRef parseDg(const quorvex::ManagedDriveGroup& record) {
  auto dg = std::make_shared<entity::DriveGroupEntity>();
  ParseCommon(record, *dg);
  dg->SyncCurPos = record.SyncCurPos;
  dg->SyncEndPos = record.SyncEndPos;
  dg->SyncEstimateTime = record.EstimateTime;
  dg->CcRunning = record.CCRunning;
  dg->CcError = record.CCError;
  dg->JournalSupport = record.JournalSupport;
  dg->JournalMode = static_cast<common::DriveGroupJournalMode>(record.JournalMode);
  dg->CurPdVwc = record.CurPDVWC;
  dg->SavedPdVwc = record.SavedPDVWC;
  dg->IsPdSupportVwc = record.IsPDSupportVWC;
  dg->IsPdVwcAlwaysOn = record.IsPDVwcAlwaysOn;
  dg->CanManualOnline = record.CanManualOnline;
  dg->IsRescueModeEnabled = record.IsRescueModeEnabled;
  dg->PreferCxUuid = record.PreferCX;
  dg->RunningCxUuid = record.RunningCX;
  dg->CopybackRunning = record.CopybackRunning;
  dg->CopybackSrcPDID = record.CopybackSrcPDID;
  dg->CopybackDstPDID = record.CopybackDstPDID;
  dg->CopybackSpare = record.CopybackSpare;
  dg->SupportWriteUncorrectable = record.SupportWriteUncorrectable;
  dg->IsPDNeedDiscardZero = record.IsPDNeedDiscardZero;
  dg->TransformRunning = record.TransformRunning;
  dg->TransformingVDID = record.TransformingVDID;
  dg->AssumedClean = record.AssumedClean;
  // An attribute missing from the record reads as empty text and so becomes DGSM_PLACE_HOLDER; the
  // same holds for all six speeds.
  dg->RebuildSpeed = getDGRebuildSpeed(Attr(record, "rebuild_speed"));
  dg->CcSpeed = getDGRebuildSpeed(Attr(record, "cc_speed"));
  dg->InitSpeed = getDGRebuildSpeed(Attr(record, "init_speed"));
  dg->ResyncSpeed = getDGRebuildSpeed(Attr(record, "resync_speed"));
  dg->CopybackSpeed = getDGRebuildSpeed(Attr(record, "copyback_speed"));
  dg->TransformSpeed = getDGRebuildSpeed(Attr(record, "transform_speed"));
  // Case matters here, unlike for the speeds: "enable" leaves the flag false, as does a missing
  // attribute.
  dg->AutoFailover = Enabled(record, "auto_failover");
  dg->SpdkBdev = Enabled(record, "spdk_bdev");
  return dg;
}

// Everything beyond ParseCommon keeps the entity's default, even when the record carries values
// for it.
entity::DriveGroupRef parseMdDg(const quorvex::ManagedDriveGroup& record) {
  auto dg = std::make_shared<entity::DriveGroupEntity>();
  ParseCommon(record, *dg);
  return dg;
}

// DriveGroupStore passes this function to KeyedStore as its converter, so callers of the store
// need not tell the two kinds of group apart.
entity::DriveGroupRef parseDriveGroup(const quorvex::ManagedDriveGroup& record) {
  return isMdDriveGroup(record.DGID) ? parseMdDg(record) : parseDg(record);
}

}  // namespace tolvamgr::raid::resource
