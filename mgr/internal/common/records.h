// The named constants and the plain records that cross the manager's package borders.
#ifndef TOLVA_MGR_INTERNAL_COMMON_RECORDS_H_
#define TOLVA_MGR_INTERNAL_COMMON_RECORDS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/enums.h"

namespace tolvamgr::common {

// The management service's fixed install folder; its files live below it.
inline constexpr char InstallDir[] = "C:\\Program Files\\Quorvex Management Console";

inline constexpr uint64_t RootUserId = 0;
inline constexpr uint64_t AdminUserID = 1;
inline constexpr int WebDefaultPort = 50060;
inline constexpr int ExternalDefaultPort = 50061;
inline constexpr std::chrono::seconds APITimeout{300};
inline constexpr std::chrono::seconds ConnectionTimeout{3};
inline constexpr int MaxPdNum = 32;
inline constexpr int MaxDgNum = 4;
inline constexpr int MaxVdNumPerDg = 8;
inline constexpr int MdDg0 = 8;
inline constexpr int MdPd0 = 32;
inline constexpr int MdPd1 = 33;
inline constexpr uint64_t MinPdReservedSize = 104857600;         // 100 MiB
inline constexpr uint64_t MinJournalDgReservedSize = 665845760;  // 635 MiB

// One entry of the event catalogue (${key} placeholders in Message).
struct EventType {
  uint64_t Code = 0;
  EventBrand Brand = EB_QX;
  EventCategory Category = EC_UNKNOWN;
  std::string Name;
  EventSeverity Severity = ES_INFO;
  std::string Message;
};

// A stored event in the form the event manager returns; Timestamp in Unix seconds.
struct Event {
  uint64_t Id = 0;
  uint64_t Timestamp = 0;
  EventBrand Brand = EB_QX;
  EventCategory Category = EC_UNKNOWN;
  EventSeverity Severity = ES_INFO;
  std::string Name;
  std::string Message;
  std::map<std::string, std::string> Params;
  bool IsSent = false;
  bool IsChecked = false;
};

// Payload of a new-event notification; Severity is the severity's name.
struct EventData {
  std::string Name;
  std::map<std::string, std::string> Params;
  std::string Severity;

  // {n map[k:v] s}, or with member names {Name:n Params:map[k:v] Severity:s}.
  std::string Format(bool with_names, bool with_type) const;
};

// JSON keys "name", "params", "severity", all three required when read.
void to_json(nlohmann::json& j, const EventData& data);
void from_json(const nlohmann::json& j, EventData& data);

// Payload of a resource-unmarked notification; the notifier puts the uuid as decimal text.
struct ResourceUnmarkedData {
  ResourceType Type = TOLVA_PD;
  std::string Uuid;
};

// JSON keys "type" (the code) and "uuid".
void to_json(nlohmann::json& j, const ResourceUnmarkedData& data);

// The mail settings; Password holds the encrypted form.
struct NotificationConf {
  int Port = 0;
  std::string Host;
  std::string SenderMail;
  std::string Username;
  std::string Password;
  bool Ssl = false;
  bool On = false;
};

struct BlockDevice {
  std::string Uuid;
  std::string Model;
  uint64_t Capacity = 0;
  bool IsRoot = false;
  std::string DevPath;
  ResourceType Type = TOLVA_ND;  // TOLVA_ND or TOLVA_SD
  bool IsProgressing = false;
  uint64_t UpdatedAt = 0;

  bool IsNVMeDrive() const { return Type == TOLVA_ND; }
  bool IsSCSIDrive() const { return Type == TOLVA_SD; }
};

struct ExcludedDriveGroupInfo {
  uint32_t Id = 0;
  uint64_t Uuid = 0;
};

struct ConsistencyCheckSetting {
  ConsistencyCheckScheduleMode ScheduleMode = CCS_OFF;
  uint64_t BaseEpoch = 0;
  uint64_t NextScheduleEpoch = 0;
  bool Executed = false;
  ConsistencyCheckPolicy Policy = CCP_NONE;
  std::vector<ExcludedDriveGroupInfo> ExcludedDgInfo;
};

struct ConsistencyCheckTaskRecord {
  int CxId = 0;
  uint64_t CxUuid = 0;
  int DgId = 0;
  uint64_t DgUuid = 0;
  DriveGroupMode DgMode = DGM_UNKNOWN;
  ConsistencyCheckPolicy Policy = CCP_NONE;
  uint64_t StartedEpoch = 0;
  uint64_t NextScheduleEpoch = 0;
  uint64_t EndEpoch = 0;
  uint64_t CurPos = 0;
  uint64_t EndPos = 0;
  int NrCcErrors = 0;
  bool Manual = false;
  bool Aborted = false;
  bool Running = false;
};

struct ConsistencyCheckReport {
  int DgId = 0;
  DriveGroupMode DgMode = DGM_UNKNOWN;
  ConsistencyCheckState Type = CCST_UNKNOWN;
  std::string BlockAddr;
  std::string Result;
  std::map<std::string, std::string> Params;
  std::string Name;
  uint64_t Timestamp = 0;
  uint64_t EventId = 0;
};

struct ConsistencyCheckInfo {
  ConsistencyCheckSetting Setting;
  std::map<int, ConsistencyCheckTaskRecord> Tasks;
  std::vector<ConsistencyCheckReport> Reports;  // oldest first
  uint64_t LasySyncEventId = 0;                 // spelled so in every store
};

struct AllocRange {
  uint64_t Offset = 0;
  uint64_t Len = 0;
};

struct LedConf {
  bool HasValidated = false;
};

}  // namespace tolvamgr::common

#endif  // TOLVA_MGR_INTERNAL_COMMON_RECORDS_H_
