/*
 * Takes one sample of the host per tick, keeps the latest CPU, memory and GPU figures for the
 * getters and appends the rest to statistics files. doRun waits on the tick source and calls
 * Sample, which runs the collectors one after another on the same thread. The snapshots are shared
 * with callers on other threads and guarded by mu_, which is held only to copy them, not while
 * sources are asked or files written. Drive rates need two passes, so the last counters are
 * carried between them in lastDisksPerformance_ without a lock. The GetAll methods read the files
 * and not the snapshots.
 */
#include "mgr/internal/mon/system_monitor.h"

#include <windows.h>

#include <cmath>
#include <regex>
#include <span>

#include "mgr/internal/common/win_files.h"
#include "mgr/internal/host/host_utilities.h"
#include "mgr/internal/host/metrics.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/rrd/rrd.h"
#include "mgr/internal/services/task_group.h"

namespace tolvamgr::mon {
namespace {

using std::chrono::seconds;

constexpr seconds kPeriod{3};
constexpr char kVdPrefix[] = "DISK_vd_";
constexpr char kPdPrefix[] = "DISK_pd_";

class PeriodTicks : public Ticks {
 public:
  PeriodTicks() : ticker_(kPeriod) {}
  // The answer is inverted because doRun goes on while Next is true: a wait cut short by the
  // context ends the run.
  bool Next(const services::Context& ctx) override { return !ctx.WaitUntil(ticker_.Next()); }

 private:
  services::Ticker ticker_;
};

uint64_t UnixNow(rrd::TimePoint t) {
  return static_cast<uint64_t>(rrd::UnixSeconds(t));
}

// A share of the total in percent, or none when it lies outside 0..100 or is no number.
bool Share(double part, double total, double* share) {
  *share = part / total * 100;
  // The value is stored even when the answer is false, so callers must pass a temporary.
  return std::isfinite(*share) && *share >= 0 && *share <= 100;
}

// Lets the folder path stand literally in a pattern: its backslashes would otherwise start escapes
// and a dot would match any character. "a.b" becomes "a\.b".
std::string RegexEscaped(const std::string& text) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MonitorSources DefaultSources() {
  MonitorSources s;
  s.cpu = [] { return host::GetCPUUtilization(); };
  s.memory = [] { return host::GetMem(); };
  s.disk = getDiskPerformance;
  s.now = [] { return std::chrono::system_clock::now(); };
  s.ticks = [] { return std::make_unique<PeriodTicks>(); };
  return s;
}

SystemMonitor::SystemMonitor(std::shared_ptr<StatusCheckService> statusService,
                             std::shared_ptr<VirtualDriveUsecase> vdUsecase, MonitorSources sources)
    : statusService_(std::move(statusService)),
      vdUsecase_(std::move(vdUsecase)),
      sources_(std::move(sources)) {
  // The base class keeps this callback and runs it from Run; it holds a bare `this`, so the
  // monitor must outlive the run.
  Init("SystemMonitor", [this](const services::Context& ctx) { doRun(ctx); });
}

CPUInfo SystemMonitor::GetCurrentCPU() const {
  // The copy is made under the lock, so the shares and their time belong to the same sample.
  std::lock_guard<std::mutex> lock(mu_);
  return cpuInfo_;
}

MemInfo SystemMonitor::GetCurrentMemory() const {
  std::lock_guard<std::mutex> lock(mu_);
  return memInfo_;
}

std::vector<SensorInfo> SystemMonitor::GetCurrentGPUInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gpuInfo_.GpuSensors;
}

std::map<uint64_t, RRDData> SystemMonitor::GetAllVdData(seconds resolution, rrd::TimePoint start,
                                                        rrd::TimePoint end) const {
  return getAllDeviceData(rrd::GetRRDFiles(kVdPrefix), resolution, start, end);
}

std::map<uint64_t, RRDData> SystemMonitor::GetAllPdData(seconds resolution, rrd::TimePoint start,
                                                        rrd::TimePoint end) const {
  return getAllDeviceData(rrd::GetRRDFiles(kPdPrefix), resolution, start, end);
}

// The context is looked at only in Next, so a stop during a pass takes effect once that pass is
// finished.
void SystemMonitor::doRun(const services::Context& ctx) {
  log::Infof("[SystemMonitor] Initializing thread");
  std::unique_ptr<Ticks> ticks = sources_.ticks();
  // The first samples come at the first tick, not at the start.
  while (ticks->Next(ctx)) Sample();
  log::Infof("[SystemMonitor] Shutdown succeessfully");
}

// A CPU or memory reading that fails ends only its own step; the later ones still run.
void SystemMonitor::Sample() {
  collectCPUUtils();
  collectMemUtils();
  collectGpuSensorInfo();
  collectAllDeviceStat();
}

void SystemMonitor::Append(const std::string& name, std::span<const rrd::DataStore> stores,
                           std::span<const rrd::Value> values, rrd::TimePoint now) {
  common::Error err = rrd::UpdateRRD(name, stores, values, now);
  // Errors other than a missing file end here without another try.
  if (!common::IsNotFound(err)) return;
  // A file (or the whole folder) removed under the service is made again; the next sample
  // lands in it.
  const std::string folder = rrd::Folder();
  // Folder() ends in a separator, which is cut off before the folder is made.
  if (common::Error made = common::CreateFolders(folder.substr(0, folder.size() - 1))) {
    log::Errorf("[SystemMonitor] %s", made.Message());
    return;
  }
  rrd::CreateRRD(name, stores, now);
}

void SystemMonitor::collectCPUUtils() {
  auto [cpu, err] = sources_.cpu();
  if (err) {
    log::Errorf("%s", err.Message());
    return;
  }
  const rrd::TimePoint now = sources_.now();
  // Iowait and SoftIRQ count in the total but are not stored, so the three shares may add up to
  // less than 100: 10, 10, 60, 10, 10 gives 10, 10 and 60.
  const double total = cpu.System + cpu.User + cpu.Idle + cpu.Iowait + cpu.SoftIRQ;
  CPUInfo sample;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Starts from the previous sample, so shares that are rejected below repeat the old ones, in
    // the file too, under a new time.
    sample = cpuInfo_;
  }
  // The shares are accepted together or not at all: 50, -10, 60 has a valid user share of 50, but
  // the system share of -10 keeps all three previous ones.
  double user = 0, sys = 0, idle = 0;
  // A zero total makes every share meaningless: out of range, like a share beyond 0..100.
  if (total != 0 && Share(cpu.User, total, &user) && Share(cpu.System, total, &sys) &&
      Share(cpu.Idle, total, &idle)) {
    sample.User = user;
    sample.System = sys;
    sample.Idle = idle;
  }
  sample.UpdateAt = UnixNow(now);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cpuInfo_ = sample;
  }
  const rrd::Value values[] = {sample.User, sample.System, sample.Idle};
  Append("CPU", rrd::GetCPUStat(), values, now);
}

void SystemMonitor::collectMemUtils() {
  auto [mem, err] = sources_.memory();
  if (err) {
    log::Errorf("%s", err.Message());
    return;
  }
  const rrd::TimePoint now = sources_.now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With 2 GiB free and 4 GiB cached the snapshot says 6 GiB free; the file below keeps the two
    // apart.
    memInfo_ = {mem.Used, mem.Free + mem.Cached, mem.Total, UnixNow(now)};
  }
  const rrd::Value values[] = {mem.Used, mem.Free, mem.Cached, mem.Buffers};
  Append("MEM", rrd::GetMemStat(), values, now);
}

void SystemMonitor::collectGpuSensorInfo() {
  std::vector<SensorInfo> sensors;
  // Without host utilities the list stays empty and still replaces the old one, so no stale
  // sensors remain.
  if (std::shared_ptr<host::HostUtilities> utils = host::hostUtils()) {
    for (const host::GPUSensorInfo& s : utils->GetGPUsSensorInfo()) {
      sensors.push_back({s.Uuid.value_or(""), s.Serial.value_or(""), s.FanSupport, s.FanSpeed,
                         s.TempSupport, s.Temperature});
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  gpuInfo_.GpuSensors = std::move(sensors);
}

void SystemMonitor::collectAllDeviceStat() {
  // This guards the files as well: with an empty drive map, step 4 below would delete every
  // drive's file.
  if (!statusService_->IsActive()) return;
  collectDevicesStat("pd");
  collectDevicesStat("vd");
}

void SystemMonitor::collectDevicesStat(const std::string& kind) {
  // Physical drives are not measured.
  if (kind != "vd") return;
  const std::map<uint64_t, VirtualDriveDevice> drives = vdUsecase_->GetMap();
  const rrd::TimePoint now = sources_.now();

  // 1. Rates of every drive, and the device paths' uuids.
  std::map<std::string, giostatDisk> stats;
  // Everything here is keyed by device path, so the drives' paths must be distinct; a later drive
  // on the same path would replace the earlier one's entries.
  std::map<std::string, std::string> uuids;
  std::map<std::string, diskPerformance> seen;
  for (const auto& [uuid, drive] : drives) {
    auto [perf, err] = sources_.disk(drive.DevPath);
    if (err) log::Errorf("[Monitor] %s failed to get disks performance: %v", drive.DevPath, err);
    auto last = lastDisksPerformance_.find(drive.DevPath);
    const diskPerformance previous =
        last == lastDisksPerformance_.end() ? diskPerformance{} : last->second;
    stats[drive.DevPath] = DiskRates(drive.DevPath, previous, perf);
    // A failed query stores zeros, so this pass and the next give zero rates and the series
    // resumes one pass after the disk answers again.
    seen[drive.DevPath] = perf;
    uuids[drive.DevPath] = std::to_string(uuid);
  }
  // Paths of drives that are gone are forgotten: a drive that comes back on the same path
  // starts a new series instead of one rate over the time it was away.
  lastDisksPerformance_ = std::move(seen);

  // 2. The drives' files in the folder, by uuid. A failed listing skips this pass's files: it
  // is tried again at the next one.
  auto [paths, err] = rrd::ListRRDFiles(kVdPrefix);
  if (err) {
    log::Errorf("[Monitor] glob rrd dir failed: %s", err.Message());
    return;
  }
  // Built once, from the folder as it is on the first pass. The group captures the uuid text: "77"
  // from "DISK_vd_77.rrd".
  static const std::regex kFilePattern(RegexEscaped(rrd::Folder()) + kVdPrefix + "(.*?).rrd");
  std::map<std::string, std::string> files;
  for (const std::string& path : paths) {
    std::smatch m;
    if (!std::regex_search(path, m, kFilePattern)) {
      log::Errorf("[Monitor] Failed to parse PD rrd file path");
      continue;
    }
    files[m[1].str()] = path;
  }

  // 3. Append each drive's rates, creating its file on first sight.
  for (const auto& [devPath, rates] : stats) {
    auto uuid = uuids.find(devPath);
    if (uuid == uuids.end()) {
      log::Errorf("[Monitor] failed to find the disk device: %s", devPath);
      continue;
    }
    const std::string name = kVdPrefix + uuid->second;
    // The erase answers whether the file exists and also takes it off the list that step 4
    // deletes. A new file starts at `now`, so the append below, in that same second, is refused
    // and the first stored rates are the next pass's.
    if (files.erase(uuid->second) == 0) rrd::CreateRRD(name, rrd::GetDiskStat(), now);
    // The order must match GetDiskStat's sources: R, W, RT, WT, RL, WL. Latencies are not measured
    // and go in as 0.
    const rrd::Value values[] = {
        rates.ReadIOPS, rates.WrtieIOPS, rates.ReadThroughput, rates.WriteThroudhput, 0.0, 0.0};
    Append(name, rrd::GetDiskStat(), values, now);
  }

  // 4. What is left belongs to drives that no longer exist.
  for (const auto& [uuid, path] : files) {
    if (!DeleteFileA(path.c_str())) {
      log::Errorf("[Monitor] failed to remove file: %v",
                  common::Errorf("delete %s: error %d", path, GetLastError()));
    }
  }
}

}  // namespace tolvamgr::mon
