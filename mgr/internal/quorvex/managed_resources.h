// The engine's snapshot of every managed resource as plain records, so that the stores never
// read the control API's messages. Values stay as the engine gave them (enumerations numeric,
// sizes in engine units); what the engine left out reads zero, empty or false.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_MANAGED_RESOURCES_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_MANAGED_RESOURCES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvamgr::quorvex {

struct ManagedPhysicalDrive {
  uint64_t UUID = 0;
  int32_t PDID = 0;
  uint64_t DGUUID = 0;
  int32_t DGID = 0;
  std::string GUID;
  int32_t SlotID = 0;
  int32_t State = 0;
  int32_t Type = 0;
  std::string Model;
  uint64_t SectorNum = 0;  // 512-byte sectors
  int32_t NumaNode = 0;
  int32_t Vwc = 0;
  int32_t Wearout = 0;
  int32_t CriticalWarning = 0;
  uint64_t RebuildCurPos = 0;
  uint64_t RebuildEndPos = 0;
  int32_t RebuildingDGID = 0;
  uint64_t RebuildingDGUUID = 0;
  int32_t DGState = 0;
  std::string DevPath;
  uint64_t EstimateTime = 0;
  bool IsLocating = false;
  bool IsGlobalHotspare = false;
  std::vector<uint64_t> Hotspares;
  int32_t LBAShift = 0;
  bool VWCAlwaysOn = false;
  bool SupportDiscardZero = false;
  bool SupportWriteUncorrectable = false;
  bool AssumedClean = false;
  std::string Serial;
};

struct ManagedController {
  uint64_t UUID = 0;
  int32_t CXID = 0;
  std::string GPUUUID;
  std::string Fullname;
  std::string Sn;
  int32_t NumaNode = 0;
  int32_t State = 0;
  bool FanSupport = false;
  bool TempSupport = false;
  uint32_t Temperature = 0;
  uint32_t FanSpeed = 0;
};

struct ManagedDriveGroup {
  uint64_t UUID = 0;
  int32_t DGID = 0;
  int32_t Mode = 0;
  int32_t State = 0;
  uint64_t BlockNum = 0;  // blocks of 4096 bytes, as are the two below
  uint64_t FreeBlockNum = 0;
  uint64_t UsedBlockNum = 0;
  std::vector<uint64_t> PDUUIDs;
  int32_t VDNum = 0;
  std::map<std::string, std::string> Attrs;
  uint64_t SyncCurPos = 0;
  uint64_t SyncEndPos = 0;
  uint64_t RebuildingDGUUID = 0;
  bool CCRunning = false;
  bool CCError = false;
  uint64_t EstimateTime = 0;
  std::string NQN;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string FwRev;
  uint64_t PreferCX = 0;
  uint64_t RunningCX = 0;
  uint32_t StripShift = 0;
  bool CurVWC = false;
  bool SavedVWC = false;
  bool CurPDVWC = false;
  bool SavedPDVWC = false;
  bool IsPDSupportVWC = false;
  bool IsPDVwcAlwaysOn = false;
  bool IsAllSSD = false;
  bool JournalSupport = false;
  int32_t JournalMode = 0;
  bool CanManualOnline = false;
  bool IsRescueModeEnabled = false;
  bool CopybackRunning = false;
  int32_t CopybackSrcPDID = 0;
  int32_t CopybackDstPDID = 0;
  bool CopybackSpare = false;
  bool SupportWriteUncorrectable = false;
  bool IsPDNeedDiscardZero = false;
  bool TransformRunning = false;
  int32_t TransformingVDID = 0;
  bool AssumedClean = false;
};

struct ManagedVirtualDrive {
  uint64_t UUID = 0;
  int32_t VDID = 0;
  uint64_t DGUUID = 0;
  int32_t DGID = 0;
  uint64_t BlockNum = 0;  // blocks of 4096 bytes
  std::string DevPath;
  int32_t VDState = 0;
  int32_t CacheState = 0;
  uint64_t CacheUUID = 0;
  uint64_t BackendUUID = 0;
  std::vector<uint64_t> ETUUIDs;
  std::string Serial;
  float SyncStatus = 0;
  std::string SubsysName;
  uint64_t TransformEstimateTime = 0;
};

struct ManagedExportTarget {
  uint64_t UUID = 0;
  int32_t ETID = 0;
  int32_t PortID = 0;
  std::string TransType;
  std::string AddrFam;
  std::string SrvcID;
  std::string Interface;
  std::string IP;
  std::vector<uint64_t> SubsystemUUIDs;
};

// The namespaces (WWIDs) of one subsystem NQN of a remote target.
struct NQNNamespace {
  std::vector<std::string> Wwids;
};

struct ManagedRemoteTarget {
  uint64_t UUID = 0;
  int32_t RTID = 0;
  std::string TransType;
  std::string TransAddr;
  std::string AddrFam;
  std::string SrvcID;
  std::map<std::string, NQNNamespace> NQNNsWWIDs;  // by subsystem NQN
};

struct ConsistencyCheckSetting {
  int32_t ScheduleMode = 0;
  int64_t ScheduleBaseEpoch = 0;
  int64_t NextScheduleEpoch = 0;
  int32_t CCPolicy = 0;
  std::vector<uint32_t> ExcludedDGs;
  std::vector<uint64_t> ExcludedDGUUIDs;
};

struct ConsistencyCheckSubTask {
  uint32_t DGID = 0;
  uint64_t DGUUID = 0;
  uint64_t CurPos = 0;
  uint64_t EndPos = 0;
  int64_t StartedEpoch = 0;
  int64_t EndEpoch = 0;
  bool Aborted = false;
  uint32_t NrCCErrors = 0;
  uint32_t NrICErrors = 0;
};

struct ConsistencyCheckTask {
  bool Running = false;
  bool Manual = false;
  int32_t CtlrID = 0;
  uint64_t CtlrUUID = 0;
  int64_t StartedEpoch = 0;
  int64_t EndEpoch = 0;
  int32_t Policy = 0;
  int32_t CurIdx = 0;
  std::vector<ConsistencyCheckSubTask> SubTasks;  // in the engine's order
};

// The engine's consistency-check state: the setting and the running task of each controller.
struct ConsistencyCheckInfo {
  ConsistencyCheckSetting Setting;
  std::map<int, ConsistencyCheckTask> CurTasks;  // by the task's own CtlrID
};

// One snapshot; every list in the engine's order.
struct ManagedResources {
  std::vector<ManagedPhysicalDrive> Pds;
  std::vector<ManagedController> Cxs;
  std::vector<ManagedDriveGroup> Dgs;
  std::vector<ManagedVirtualDrive> Vds;
  std::vector<ManagedExportTarget> Ets;
  std::vector<ManagedRemoteTarget> Rts;
  ConsistencyCheckInfo CcInfo;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_MANAGED_RESOURCES_H_
