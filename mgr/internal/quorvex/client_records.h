// What the engine client answers, as plain records of the manager.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_CLIENT_RECORDS_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_CLIENT_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>

namespace tolvamgr::quorvex {

struct Status {
  bool Ready = false;
  bool NeedReboot = false;
  bool ControllerAvailable = false;
};

// One event the engine stored.
struct EventInfo {
  uint64_t ID = 0;
  uint64_t Epoch = 0;  // Unix seconds
  int32_t Severity = 0;
  uint64_t MessageVersion = 0;
  uint64_t EventType = 0;
  std::map<std::string, std::string> EventKeys;
};

// One entry of the engine's event catalogue.
struct EventJSONEntity {
  uint64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // template by message version
};

struct NVMeDrive {
  std::string Nqn;
  int32_t SlotID = 0;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string FwRev;
  uint64_t Capacity = 0;
  std::string DevPath;
  bool Binded = false;
  int32_t Nsid = 0;
  std::string Address;
  int32_t NumaNode = 0;
  bool IsRoot = false;
};

struct SCSIDrive {
  std::string Wwid;
  int32_t SlotID = 0;
  std::string Model;
  uint64_t Capacity = 0;
  std::string DevPath;
  bool Bound = false;
  bool IsRoot = false;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_CLIENT_RECORDS_H_
