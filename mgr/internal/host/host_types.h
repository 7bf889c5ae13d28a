// What the host package tells about the machine: GPUs, sensors, time, vendor and model, CPUs,
// memory and network interfaces.
#ifndef TOLVA_MGR_INTERNAL_HOST_HOST_TYPES_H_
#define TOLVA_MGR_INTERNAL_HOST_HOST_TYPES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvamgr::host {

enum GPUArchT : uint32_t {
  Kepler = 2,
  Maxwell = 3,
  Pascal = 4,
  Volta = 5,
  Turing = 6,
  Ampere = 7,
  AdaLovelace = 8,
  Hopper = 9,
  Blackwell = 10,
  T23X = 11,
  Orin = 11,
  UnknownArch = 0xFFFFFFFF,
};

// The architecture of a report's text, compared in lower case; UnknownArch for any other.
GPUArchT ArchFromText(const std::string& text);

struct GPUInfo {
  std::string Model;
  std::string Series;
  std::optional<std::string> Uuid;
  std::optional<std::string> Serial;
  GPUArchT Arch = UnknownArch;

  // The record's members in braces, for the log ("%+#v" names them).
  std::string Format(bool with_names, bool with_type) const;
};

struct GPUSensorInfo {
  std::optional<std::string> Uuid;
  std::optional<std::string> Serial;
  bool FanSupport = false;
  int32_t FanSpeed = 0;
  bool TempSupport = false;
  int32_t Temperature = 0;
};

struct SystemTime {
  std::chrono::system_clock::time_point Time;
  std::string Zone;
};

struct ServerInfo {
  std::string Vendor;
  std::string Product;
  std::string OsName;
};

struct CPUInfo {
  uint32_t ProcessorId = 0;
  std::string Vendor;
  std::string Family;
  std::string ModelName;
  double CPUMHz = 0;
  std::string PhysicalID;
  std::string CoreID;
  uint32_t CPUCores = 0;
  std::string AddressSizes;
};

struct CPUOverview {
  std::string Architecture;
  std::string Vendor;
  std::string ModelName;
  std::string Family;
};

struct Process {
  int64_t PID = 0;
};

struct MDDrive {
  std::string Level;
  std::string Uuid;
  uint64_t Events = 0;
  std::string DevPath;
};

struct PartitionForm {
  std::string Node;
  uint64_t Start = 0;
  uint64_t Size = 0;
  std::string Type;
  std::string Uuid;
};
void to_json(nlohmann::json& j, const PartitionForm& p);

struct PartitionTableForm {
  std::string Label;
  std::string Id;
  std::string Device;
  std::string Unit;
  uint64_t FirstLBA = 0;
  uint64_t LastLBA = 0;
  std::vector<PartitionForm> Partitions;
};
// {"partitiontable": {"label", "id", "device", "unit", "firstlba", "lastlba", "partitions"}}.
void to_json(nlohmann::json& j, const PartitionTableForm& t);

// Differences of the processor times over one second, times 100.
struct CpuUtilization {
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Iowait = 0;
  double SoftIRQ = 0;

  double Total() const { return User + System + Idle + Iowait + SoftIRQ; }
};

struct MemInfo {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t Available = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
};

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_HOST_TYPES_H_
