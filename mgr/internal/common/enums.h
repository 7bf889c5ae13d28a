// The vocabulary the whole management service shares: the enumerations with their name texts
// (what the APIs, logs and notifications show) and codes (what rows, files and entities hold).
// String of a named value returns a constant text; a value without a name gives
// "<Type>(<n>)", made once per value and kept for the process.
#ifndef TOLVA_MGR_INTERNAL_COMMON_ENUMS_H_
#define TOLVA_MGR_INTERNAL_COMMON_ENUMS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvaapi_async.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::common {

// The kinds of resources: the unit of the change notifications and the type code inside
// manager ids. 0 to 8 and 10 are the engine's kinds, numbered as the control API numbers them.
enum ResourceType : uint8_t {
  TOLVA_PD = tvapi::TOLVA_PD,
  TOLVA_DG = tvapi::TOLVA_DG,
  TOLVA_VD = tvapi::TOLVA_VD,
  TOLVA_CX = tvapi::TOLVA_CX,
  TOLVA_ET = tvapi::TOLVA_ET,
  TOLVA_RT = tvapi::TOLVA_RT,
  TOLVA_ND = tvapi::TOLVA_ND,
  TOLVA_SD = tvapi::TOLVA_SD,
  TOLVA_CC = tvapi::TOLVA_CC,
  TOLVA_SERVICE = tvapi::SERVICE_STATUS,
  SKIP = 11,
  MGR_USER = 33,
  MGR_EVENT = 34,
  MGR_TASK = 35,
  MGR_CC_REPORT = 36,
  RT_NONE = 255,
};
std::string_view String(ResourceType value);

// The topics of the in-process notifier.
enum NotifyType : uint8_t {
  NT_RESOURCE_CHANGED = 0,
  NT_NEW_EVENT = 1,
  NT_RESOURCE_UNMARKED = 2,
  NT_QS_PROGRESS = 3,
  NT_QS_FAILED = 4,
  NT_QS_COMPLETED = 5,
  NT_ALL = 6,
};
std::string_view String(NotifyType value);

// Who raised an event.
enum EventBrand : uint8_t {
  EB_QX = 0,
  EB_MGR = 1,
};
std::string_view String(EventBrand value);

enum EventCategory : uint8_t {
  EC_UNKNOWN = 0,
  EC_RAID = 1,
  EC_TASK = 2,
  EC_ALL = 3,
};
std::string_view String(EventCategory value);

// Larger is more severe up to fatal; unknown (a parse failure) and all (a filter) are no
// severities of an event.
enum EventSeverity : uint8_t {
  ES_INFO = 0,
  ES_WARN = 1,
  ES_ERR = 2,
  ES_CRIT = 3,
  ES_FATAL = 4,
  ES_UNKNOWN = 5,
  ES_ALL = 6,
};
std::string_view String(EventSeverity value);

// The life of a queued task.
enum TaskStatus : uint8_t {
  TS_INIT = 0,
  TS_RUNNING = 1,
  TS_FINISH = 2,
  TS_SUCCESS = 3,
  TS_FAILED = 4,
};
std::string_view String(TaskStatus value);

enum UserRole : uint8_t {
  UR_ROOT = 0,
  UR_ADMIN = 1,
  UR_GUEST = 2,
};
std::string_view String(UserRole value);

// The resources of the role-based permission check; RBACR_END ends the list.
enum RBACResource : uint8_t {
  RBACR_UNKNOWN = 0,
  RBACR_ALL = 1,
  RBACR_HOST = 2,
  RBACR_SD = 3,
  RBACR_ND = 4,
  RBACR_ET = 5,
  RBACR_RT = 6,
  RBACR_RAID = 7,
  RBACR_PD = 8,
  RBACR_DG = 9,
  RBACR_VD = 10,
  RBACR_CX = 11,
  RBACR_CC = 12,
  RBACR_SYSTEM = 13,
  RBACR_USER = 14,
  RBACR_STAT = 15,
  RBACR_EVENT = 16,
  RBACR_TASK = 17,
  RBACR_USERME = 20,
  RBACR_QUICKSETUP = 21,
  RBACR_END = 23,
};
std::string_view String(RBACResource value);

// The actions of the permission check; RBACA_END ends the list.
enum RBACAction : uint8_t {
  RBACA_UNKNOWN = 0,
  RBACA_ALL = 1,
  RBACA_READ = 2,
  RBACA_WRITE = 3,
  RBACA_GET = 4,
  RBACA_CREATE = 5,
  RBACA_UPDATE = 6,
  RBACA_DELETE = 7,
  RBACA_END = 8,
};
std::string_view String(RBACAction value);

// What an administrator marks a physical drive as.
enum PhysicalDriveMarker : uint8_t {
  PDM_UNKNOWN = tvapi::PDM_UNKNOWN,
  PDM_OFFLINE = tvapi::PDM_OFFLINE,
  PDM_ONLINE = tvapi::PDM_ONLINE,
  PDM_BAD = tvapi::PDM_BAD,
  PDM_GOOD = tvapi::PDM_GOOD,
};
std::string_view String(PhysicalDriveMarker value);

// The engine's physical-drive states; those the control API also has carry its numbers.
enum PhysicalDriveState : uint8_t {
  PDS_UNKNOWN = tvapi::PDS_UNKNOWN,
  PDS_ONLINE = tvapi::PDS_ONLINE,
  PDS_HOTSPARE = 2,
  PDS_FAILED = tvapi::PDS_FAILED,
  PDS_OFFLINE = tvapi::PDS_OFFLINE,
  PDS_REBUILD = tvapi::PDS_REBUILD,
  PDS_MISSING = tvapi::PDS_MISSING,
  PDS_UNCONFIGURED_GOOD = tvapi::PDS_UNCONFIGURED_GOOD,
  PDS_UNCONFIGURED_BAD = tvapi::PDS_UNCONFIGURED_BAD,
  PDS_REBUILD_PENDING = 9,
};
std::string_view String(PhysicalDriveState value);

enum PhysicalDriveType : uint8_t {
  PDT_UNKNOWN = tvapi::PDT_UNKNOWN,
  PDT_NVME_PCI = tvapi::PDT_NVME_PCI,
  PDT_NVME_FABRIC = tvapi::PDT_NVME_FABRIC,
  PDT_SCSI = tvapi::PDT_SCSI,
  PDT_FAKE = tvapi::PDT_FAKE,
  PDT_GENERIC_BLK = tvapi::PDT_GENERIC_BLK,
  PDT_NVME_FABRIC_NS = tvapi::PDT_NVME_FABRIC_NS,
};
std::string_view String(PhysicalDriveType value);

// The RAID level.
enum DriveGroupMode : uint8_t {
  DGM_UNKNOWN = tvapi::DGM_UNKNOWN,
  DGM_RAID0 = tvapi::DGM_RAID0,
  DGM_RAID1 = tvapi::DGM_RAID1,
  DGM_RAID10 = tvapi::DGM_RAID10,
  DGM_RAID5 = tvapi::DGM_RAID5,
  DGM_RAID6 = tvapi::DGM_RAID6,
};
std::string_view String(DriveGroupMode value);

// The engine's drive-group states.
enum DriveGroupState : uint8_t {
  DGS_UNKNOWN = tvapi::DGS_UNKNOWN,
  DGS_OFFLINE = tvapi::DGS_OFFLINE,
  DGS_OPTIMAL = tvapi::DGS_OPTIMAL,
  DGS_DEGRADED = tvapi::DGS_DEGRADED,
  DGS_PARTIALLY_DEGRADED = tvapi::DGS_PARTIALLY_DEGRADED,
  DGS_RECOVERY = tvapi::DGS_RECOVERY,
  DGS_FAILED = tvapi::DGS_FAILED,
  DGS_INIT = tvapi::DGS_INIT,
  DGS_RESYNC = tvapi::DGS_RESYNC,
  DGS_RESCUE = tvapi::DGS_RESCUE,
};
std::string_view String(DriveGroupState value);

// The drive-group states and numbers, plus transform.
enum VirtualDriveState : uint8_t {
  VDS_UNKNOWN = tvapi::DGS_UNKNOWN,
  VDS_OFFLINE = tvapi::DGS_OFFLINE,
  VDS_OPTIMAL = tvapi::DGS_OPTIMAL,
  VDS_DEGRADED = tvapi::DGS_DEGRADED,
  VDS_PARTIALLY_DEGRADED = tvapi::DGS_PARTIALLY_DEGRADED,
  VDS_RECOVERY = tvapi::DGS_RECOVERY,
  VDS_FAILED = tvapi::DGS_FAILED,
  VDS_INIT = tvapi::DGS_INIT,
  VDS_RESYNC = tvapi::DGS_RESYNC,
  VDS_RESCUE = tvapi::DGS_RESCUE,
  VDS_TRANSFORM = 10,
};
std::string_view String(VirtualDriveState value);

// How a new drive group is initialised.
enum DriveGroupInitType : uint8_t {
  DGIT_DEFAULT = tvapi::DGIT_DEFAULT,
  DGIT_BACKGROUND = tvapi::DGIT_BACKGROUND,
  DGIT_FOREGROUND = tvapi::DGIT_FOREGROUND,
  DGIT_UNKNOWN = 10,
};
std::string_view String(DriveGroupInitType value);

enum DriveGroupJournalMode : uint8_t {
  DGJ_ALWAYS_OFF = tvapi::DGJ_ALWAYS_OFF,
  DGJ_DEGRADE_ONLY = tvapi::DGJ_DEGRADE_ONLY,
  DGJ_ALWAYS_ON = tvapi::DGJ_ALWAYS_ON,
  DGJ_UNKNOWN = 10,
};
std::string_view String(DriveGroupJournalMode value);

// The speed of a drive group's background work; powers of two, not consecutive.
enum DriveGroupSpeedMode : uint8_t {
  DGSM_PLACE_HOLDER = tvapi::RBS_PLACE_HOLDER,
  DGSM_LOW = tvapi::RBS_LOW,
  DGSM_NORMAL = tvapi::RBS_NORMAL,
  DGSM_HIGH = tvapi::RBS_HIGH,
  DGSM_EXTREME = tvapi::RBS_EXTREME,
};
std::string_view String(DriveGroupSpeedMode value);

// State of a virtual drive's stripe cache.
enum StripeCacheState : uint8_t {
  SCS_NOCACHE = tvapi::SCS_NOCACHE,
  SCS_NA = tvapi::SCS_NA,
  SCS_SUSPEND = 2,
  SCS_RESUME = 3,
  SCS_CLEAN = tvapi::SCS_CLEAN,
  SCS_OFFLINE = tvapi::SCS_OFFLINE,
  SCS_PURGE = tvapi::SCS_PURGE,
  SCS_ACTIVE = tvapi::SCS_ACTIVE,
  SCS_RESCUE = tvapi::SCS_RESCUE,
  SCS_FAILED = tvapi::SCS_FAILED,
};
std::string_view String(StripeCacheState value);

// State of a controller (a GPU).
enum ControllerState : uint8_t {
  CTS_INIT = tvapi::CTS_INIT,
  CTS_ONLINE = tvapi::CTS_ONLINE,
  CTS_OFFLINE = tvapi::CTS_OFFLINE,
  CTS_MISSING = tvapi::CTS_MISSING,
  CTS_FAILED = tvapi::CTS_FAILED,
};
std::string_view String(ControllerState value);

// What a consistency check does on a mismatch.
enum ConsistencyCheckPolicy : uint8_t {
  CCP_NONE = tvapi::CCP_NONE,
  CCP_STOP_ON_ERROR = tvapi::CCP_STOP_ON_ERROR,
  CCP_AUTO_FIX = tvapi::CCP_AUTO_FIX,
  CCP_UNKNOWN = 10,
};
std::string_view String(ConsistencyCheckPolicy value);

enum ConsistencyCheckScheduleMode : uint8_t {
  CCS_OFF = tvapi::CCS_OFF,
  CCS_CONTINUOUSLY = tvapi::CCS_CONTINUOUSLY,
  CCS_HOURLY = tvapi::CCS_HOURLY,
  CCS_DAILY = tvapi::CCS_DAILY,
  CCS_WEEKLY = tvapi::CCS_WEEKLY,
  CCS_MONTHLY = tvapi::CCS_MONTHLY,
  CCS_SPECIFIC_TIME = 6,
  CCS_UNKNOWN = 10,
};
std::string_view String(ConsistencyCheckScheduleMode value);

// The result kind of a consistency-check report.
enum ConsistencyCheckState : uint8_t {
  CCST_UNKNOWN = 0,
  CCST_INCONSISTENT = 1,
  CCST_ABORTED = 2,
  CCST_PENDING = 3,
  CCST_PROGRESSING = 4,
  CCST_CONSISTENT = 5,
};
std::string_view String(ConsistencyCheckState value);

// The status of a manager error.
enum MgrErrorStatus : int64_t {
  ErrUnknown = 0,
  ErrNotFound = 1,
  ErrPermissionDenied = 2,
  ErrAlreadyExists = 3,
  ErrInternal = 4,
  ErrInvalidArguments = 5,
  ErrIsReserved = 6,
  ErrAuthenticationFailed = 7,
  ErrConnFailed = 8,
};
std::string_view String(MgrErrorStatus value);

// Statistics series.
enum RrdDataName : uint8_t {
  RDN_IOPS = 0,
  RDN_IOPS_R = 1,
  RDN_IOPS_W = 2,
  RDN_THROUGHPUT = 3,
  RDN_THROUGHPUT_R = 4,
  RDN_THROUGHPUT_W = 5,
  RDN_LATENCY = 6,
  RDN_LATENCY_R = 7,
  RDN_LATENCY_W = 8,
  RDN_CPU_USER = 9,
  RDN_CPU_SYS = 10,
  RDN_CPU_IDLE = 11,
  RDN_MEM_USED = 12,
  RDN_MEM_FREE = 13,
  RDN_MEM_CACHE = 14,
  RDN_MEM_BUFFER = 15
};
enum CCAction : uint8_t { CCA_FIXED = 0, CCA_FOUND = 1 };
enum ControllerId : uint8_t { CXID_0 = 0, CXID_1 = 1 };
// Address family of an exported target.
enum ETAddrFam : uint8_t { ETAF_IPV4 = 0, ETAF_IPV6 = 1 };
// Address family of a remote target.
enum RTAddrFam : uint8_t { RTAF_IPV4 = 0, RTAF_IPV6 = 1 };
// Transport of an exported target.
enum ETTransType : uint8_t { ETTT_TCP = 0, ETTT_RDMA = 1 };
// Transport of a remote target.
enum RTTransType : uint8_t { RTTT_TCP = 0, RTTT_RDMA = 1 };
enum QuickSetupOption : uint8_t {
  QSO_NONE = 0,
  QSO_RAID0 = 1,
  QSO_RAID1 = 2,
  QSO_RAID10 = 3,
  QSO_RAID5 = 4,
  QSO_RAID6 = 5
};
enum BuildTypeEnum : uint8_t { BT_RELEASE = 0, BT_DEBUG = 1 };
inline constexpr BuildTypeEnum BuildType = BT_RELEASE;

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_ENUMS_H_
