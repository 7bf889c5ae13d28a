/*
 * Answers the web UI's questions about the host by copying what the host utilities, the LED query
 * or the interface lister give into small answer records. Each record's Describe names its JSON
 * keys, and the respond helpers use that to write the answer. Single facts go out through
 * WithMetadata, while rows are collected in full and handed to ListWithFilter. Failures differ by
 * route: a failed LED or sleep query becomes false in a normal answer, and a failed interface
 * listing becomes an error answer.
 */
#include "mgr/api/web/hosts/host_handler.h"

#include <chrono>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::hosts {

using respond::Record;

// The description is built on the first call and kept for the life of the process, so the returned
// reference stays valid. The keys are what the browser sees and can differ from the member names:
// Product goes out as "model".
const respond::RecordInfo& Overview::Describe() {
  static const respond::RecordInfo info = Record<Overview>("hosts.Overview")
                                              .Field(&Overview::Vendor, "vendor")
                                              .Field(&Overview::Product, "model")
                                              .Field(&Overview::LedValidated, "led_validated")
                                              .Build();
  return info;
}

const respond::RecordInfo& SystemTime::Describe() {
  static const respond::RecordInfo info = Record<SystemTime>("hosts.SystemTime")
                                              .Field(&SystemTime::Time, "time")
                                              .Field(&SystemTime::Zone, "zone")
                                              .Build();
  return info;
}

const respond::RecordInfo& sleepConfig::Describe() {
  static const respond::RecordInfo info =
      Record<sleepConfig>("hosts.sleepConfig").Field(&sleepConfig::Enabled, "enabled").Build();
  return info;
}

const respond::RecordInfo& GPUInfo::Describe() {
  static const respond::RecordInfo info = Record<GPUInfo>("hosts.GPUInfo")
                                              .Field(&GPUInfo::Name, "name")
                                              .Field(&GPUInfo::Brand, "brand")
                                              .Field(&GPUInfo::Uuid, "uuid")
                                              .Field(&GPUInfo::Serial, "serial")
                                              .Build();
  return info;
}

// The members are inherited from host::CPUInfo. Because of omitempty, a numeric 0 is dropped like
// an unknown value, and a reader cannot tell the two apart.
const respond::RecordInfo& CPUInfo::Describe() {
  static const respond::RecordInfo info =
      Record<CPUInfo>("hosts.CPUInfo")
          .Field(&CPUInfo::ProcessorId, "processor_id,omitempty")
          .Field(&CPUInfo::Vendor, "vendor,omitempty")
          .Field(&CPUInfo::Family, "family,omitempty")
          .Field(&CPUInfo::ModelName, "model_name,omitempty")
          .Field(&CPUInfo::CPUMHz, "cpu_mhz,omitempty")
          .Field(&CPUInfo::PhysicalID, "physical_id,omitempty")
          .Field(&CPUInfo::CoreID, "core_id,omitempty")
          .Field(&CPUInfo::CPUCores, "cpu_cores,omitempty")
          .Field(&CPUInfo::AddressSizes, "address_sizes,omitempty")
          .Build();
  return info;
}

const respond::RecordInfo& Process::Describe() {
  static const respond::RecordInfo info =
      Record<Process>("hosts.Process").Field(&Process::Pid, "pid").Build();
  return info;
}

const respond::RecordInfo& NetIface::Describe() {
  static const respond::RecordInfo info =
      Record<NetIface>("hosts.NetIface").Field(&NetIface::Name, "name").Build();
  return info;
}

// Filled by position, so the order must follow the struct: the model becomes Name and the series
// becomes Brand. Both are strings, and swapping them would still compile. A missing uuid or serial
// stays null.
GPUInfo GetGPUInfo(const host::GPUInfo& gpu) {
  return GPUInfo{gpu.Model, gpu.Series, gpu.Uuid, gpu.Serial};
}

void HostHandler::GetSystemOverview(HttpContext& c) {
  host::ServerInfo server = hostUtils_.GetServerInfo();
  // GetLEDConf gives an error that tests true on failure, hence the negation. With the engine
  // unreachable the answer still carries vendor and model, with led_validated false.
  Overview overview{server.Vendor, server.Product, !serviceUsecase_.GetLEDConf(c.Ctx())};
  respond::WithMetadata(c, overview);
}

void HostHandler::GetLocalTime(HttpContext& c) {
  host::SystemTime now = hostUtils_.GetLocalTime();
  SystemTime answer;
  // The cast drops the fraction of a second: 1766100000.9 becomes 1766100000. The zone travels
  // separately and does not shift this number.
  answer.Time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.Time.time_since_epoch()).count());
  answer.Zone = now.Zone;
  respond::WithMetadata(c, answer);
}

void HostHandler::GetSleepConfig(HttpContext& c) {
  auto [enabled, err] = hostUtils_.IsSleepRelatedEnabled();
  if (err) {
    log::Errorf("[API] error during IsSleepRelatedEnabled: %v", err);
    // Whatever value came with the error is replaced, so a failed query shows as sleep disabled
    // and only the log tells why.
    enabled = false;
  }
  respond::WithMetadata(c, sleepConfig{enabled});
}

void HostHandler::GetHostGPUs(HttpContext& c) {
  std::vector<GPUInfo> rows;
  for (const host::GPUInfo& gpu : hostUtils_.GetGPUs()) rows.push_back(GetGPUInfo(gpu));
  // Sorting and paging from the request body are applied here, to the full list. Two cards with
  // limit 1 give one row but a total count of 2.
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

void HostHandler::GetCPUInfo(HttpContext& c) {
  std::vector<CPUInfo> rows;
  for (const host::CPUInfo& cpu : hostUtils_.GetCpuInfo()) {
    // Copies the whole processor record into the base part of the row, so a field added to
    // host::CPUInfo also needs a line in Describe to be shown.
    rows.push_back(CPUInfo{cpu});
  }
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

void HostHandler::GetProcs(HttpContext& c) {
  std::vector<Process> rows;
  // When the utilities raise, the exception leaves the method here, before anything has been
  // answered.
  for (const host::Process& proc : hostUtils_.GetAllProcs()) rows.push_back(Process{proc.PID});
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

void HostHandler::GetNetIfacesLocal(HttpContext& c) {
  auto [ifaces, err] = netIfaces_();
  if (err) return respond::Error(c, 200, err.Message());
  std::vector<NetIface> rows;
  for (const host::netIface& iface : ifaces) {
    // Loopback is dropped before the list is paged, so the total count leaves it out too. The
    // flags are a bit set, so the one bit is masked out rather than compared.
    if ((iface.Flags & host::FlagLoopback) != 0) continue;
    rows.push_back(NetIface{iface.Name});
  }
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

}  // namespace tolvamgr::api::web::hosts
