/*
 * Answers the dashboard request from the cache when it can, and otherwise builds the page from the
 * resource stores, recent events and statistics. getDashboardData reads the clock once and hands
 * that instant to getDgPerformance and getSystemConfig, so the series in an answer share the same
 * end. Events are read first, because their failure ends the request before any other work. The
 * chosen range row sets how far back the series go, their step and the limit passed to
 * GetStatInfo.
 */
#include "mgr/api/web/dashboard/dashboard_handler.h"

#include <algorithm>

#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/web/common/request_helpers.h"
#include "mgr/api/web/common/statviz/stat_info.h"
#include "mgr/api/web/common/views.h"
#include "mgr/internal/common/enums.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::dashboard {

namespace core = ::tolvamgr::common;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

namespace {

constexpr auto kCacheDuration = std::chrono::milliseconds(2000);
constexpr auto kRecentWindow = std::chrono::hours(24 * 7);
constexpr int kRecentCount = 30;

// A uuid of 0 becomes an empty string, while 900 becomes "900". Text keeps large values exact in a
// browser, whose numbers hold every integer only up to 2^53.
std::string UuidText(uint64_t uuid) {
  return uuid == 0 ? "" : std::to_string(uuid);
}

// Gives [] for an empty series, never null; a caller that wants null tests for emptiness first, as
// shaped does in getSystemConfig.
Json Points(const statviz::DataPointStat& stat) {
  if (stat.empty()) return Json::array();
  Json out = Json::array();
  for (const mon::DataPoint& p : stat) out.push_back({{"v", p.Value}, {"t", p.Time}});
  return out;
}

// The result refers into file or to a shared empty series, so file must outlive it and must not be
// a temporary.
const statviz::DataPointStat& Series(const mon::RRDData& file, core::RrdDataName name) {
  static const statviz::DataPointStat kNone;
  auto it = file.DataPoint.find(name);
  return it == file.DataPoint.end() ? kNone : it->second;
}

int64_t Unix(TimePoint t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace

DashboardHandler::DashboardHandler(const usecases::DriveGroupUsecase& dgUsecase,
                                   const usecases::VirtualDriveUsecase& vdUsecase,
                                   const usecases::PhysicalDriveUsecase& pdUsecase,
                                   const usecases::ControllerUsecase& cxUsecase,
                                   DashboardSources sources, RealtimeCache& cache)
    : dgUsecase_(dgUsecase),
      vdUsecase_(vdUsecase),
      pdUsecase_(pdUsecase),
      cxUsecase_(cxUsecase),
      sources_(std::move(sources)),
      cache_(cache) {
  // Only the clock has a default. The other sources are called without a check, and calling an
  // empty std::function throws std::bad_function_call.
  if (!sources_.now) sources_.now = [] { return std::chrono::system_clock::now(); };
}

void DashboardHandler::GetDashboard(HttpContext& c) {
  const int64_t key = webcommon::GetQueryWithInt(c, "range");
  auto row = dateRangeOptMap().find(key);
  // The key is checked before the cache is asked, so this handler stores answers only under keys
  // from the range table.
  if (row == dateRangeOptMap().end()) return respond::Error(c, 201, "");
  if (auto cached = cache_.Get(key)) {
    return respond::Reply(c, respond::EnvelopeAnswer(0, std::move(*cached), nullptr));
  }
  auto [data, err] = getDashboardData(row->second);
  if (err) return respond::Error(c, 200, err.Message());
  // Set must come before the move below, which gives up the contents of data. A failed answer is
  // not stored, so the next request tries again.
  cache_.Set(key, data, kCacheDuration);
  respond::Reply(c, respond::EnvelopeAnswer(0, std::move(data), nullptr));
}

core::Result<Json> DashboardHandler::getDashboardData(const rangeOption& row) {
  const TimePoint end = sources_.now();
  auto [events, err] = sources_.recentEvents(static_cast<uint64_t>(Unix(end - kRecentWindow)),
                                             core::ES_WARN, kRecentCount);
  if (err) return {{}, err};
  // Stays null when no event is found, so the page then gets null and not an empty array.
  Json recent = nullptr;
  for (const core::Event& e : events) {
    if (recent.is_null()) recent = Json::array();
    recent.push_back(respond::Encode(webcommon::ParseEvent(e)));
  }

  auto dgs =
      dgUsecase_.GetSortedList([](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) {
        return ::tolvamgr::api::common::DriveGroupSortFunc(*a, *b);
      });
  auto cxs =
      cxUsecase_.GetSortedList([](const entity::ControllerRef& a, const entity::ControllerRef& b) {
        return ::tolvamgr::api::common::ControllerSortFunc(*a, *b);
      });
  auto pds = pdUsecase_.GetMap();
  auto vds = vdUsecase_.GetMap();

  DgStatesCount dgCount;
  Json dgStates = Json::array();
  for (const entity::DriveGroupRef& dg : dgs) {
    // CountDgState both gives the state text and adds to dgCount, so this loop must end before
    // health is built from the counts.
    dgStates.push_back({{"uuid", UuidText(dg->Uuid)},
                        {"id", dg->Id},
                        {"state", CountDgState(dg->State, dgCount)}});
  }
  PdStatesCount pdCount;
  for (const auto& [uuid, pd] : pds) CountPdState(pd->State, pdCount);
  const std::vector<mon::SensorInfo> sensors = sources_.sensors();
  Json cxStates = Json::array();
  for (const entity::ControllerRef& cx : cxs) {
    auto [temperature, fan] = ControllerSensor(sensors, cx->GpuUuid, cx->SerialNumber);
    cxStates.push_back({{"uuid", UuidText(cx->Uuid)},
                        {"id", log::Sprintf("CX-%d", cx->Id)},
                        {"fullname", cx->Fullname},
                        {"state", std::string(core::String(cx->State))},
                        {"temperature", temperature},
                        {"fan_speed", fan}});
  }
  Json health = {
      {"dg_states", dgStates},
      {"overall_state", OverallState(pds.size(), dgs.size(), vds.size(), dgCount, pdCount)},
      {"dg_states_count",
       {{"healthy", dgCount.Healthy},
        {"warning", dgCount.Warning},
        {"error", dgCount.Error},
        {"unconfigured", dgCount.Unconfigured}}},
      {"pd_states_count",
       {{"healthy", pdCount.Healthy},
        {"unconfigured", pdCount.Unconfigured},
        {"error", pdCount.Error},
        {"warning", pdCount.Warning}}},
      {"cx_states", cxStates},
  };
  Json out = {{"recent_events", recent}, {"health", health}};
  out["performance"] = getDgPerformance(end, row);
  out["system"] = getSystemConfig(end, row);
  return {out, {}};
}

Json DashboardHandler::getSystemConfig(TimePoint end, const rangeOption& row) {
  const TimePoint start = end - row.Offset;
  const seconds step(row.Resoluton);
  auto shaped = [&](const statviz::DataPointStat& s) -> Json {
    // GetStatInfo takes end before start, the reverse of hostData; both are TimePoint, so the
    // compiler would not notice a swap. An empty result becomes null here, while the memory series
    // goes straight to Points and gives [].
    statviz::StatInfo info = statviz::GetStatInfo(s, end, start, row.Limit);
    return info.Stat.empty() ? Json(nullptr) : Points(info.Stat);
  };
  mon::RRDData cpu = sources_.hostData("CPU", step, start, end);
  mon::CPUInfo current = sources_.cpu();
  mon::MemInfo memory = sources_.memory();
  mon::RRDData mem = sources_.hostData("MEM", step, start, end);
  // Used and cache memory are added row by row under the time of the used row. With a Count of 5
  // rows 0, 1 and 2 are taken, and with 2 or less none. The loop also stops at the shorter series,
  // so if either is missing there are no points.
  statviz::DataPointStat used;
  const auto& usedSeries = Series(mem, core::RDN_MEM_USED);
  const auto& cacheSeries = Series(mem, core::RDN_MEM_CACHE);
  // Count - 2 points: the last read row is not yet complete.
  for (int64_t j = 0; j + 2 < mem.Count && static_cast<size_t>(j) < usedSeries.size() &&
                      static_cast<size_t>(j) < cacheSeries.size();
       ++j) {
    used.push_back(
        {usedSeries[static_cast<size_t>(j)].Value + cacheSeries[static_cast<size_t>(j)].Value,
         usedSeries[static_cast<size_t>(j)].Time});
  }
  statviz::StatInfo usedInfo = statviz::GetStatInfo(used, end, start, row.Limit);
  return {{"mem_used", memory.Used},
          {"mem_free", memory.Free},
          {"mem_total", memory.Total},
          {"mem_state", {{"used", Points(usedInfo.Stat)}}},
          {"cpu_user", current.User},
          {"cpu_system", current.System},
          {"cpu_idle", current.Idle},
          {"cpu_state",
           {{"user", shaped(Series(cpu, core::RDN_CPU_USER))},
            {"system", shaped(Series(cpu, core::RDN_CPU_SYS))}}}};
}

Json DashboardHandler::getDgPerformance(TimePoint end, const rangeOption& row) {
  const TimePoint start = end - row.Offset;
  std::vector<GroupDrives> groups;
  for (const entity::DriveGroupRef& dg :
       dgUsecase_.GetSortedList([](const entity::DriveGroupRef&a, const entity::DriveGroupRef&b) {
         return ::tolvamgr::api::common::DriveGroupSortFunc(*a, *b);
       })) {
    // A group without virtual drives is passed on with an empty list; getDgStat decides which rows
    // come back.
    GroupDrives group{dg->Id, {}};
    for (const entity::VirtualDriveRef& vd : vdUsecase_.GetListByDG(dg->Uuid)) {
      group.VirtualDrives.push_back(vd->Uuid);
    }
    groups.push_back(std::move(group));
  }
  std::vector<DgStatView> views =
      getDgStat(groups, sources_.vdData(seconds(row.Resoluton), start, end));
  // The same groups are read again over the last 30 seconds at a 5-second step, for the current
  // values. The rows of both results are paired by index below, so both calls need the same list
  // in the same order.
  std::vector<DgStatView> currents =
      getDgStat(groups, sources_.vdData(seconds(5), end - seconds(30), end));

  Json out = Json::array();
  for (size_t i = 0; i < views.size(); ++i) {
    const DgStatView& v = views[i];
    auto info = [&](const std::vector<mon::DataPoint>& s) {
      return statviz::GetStatInfo(s, end, start, row.Limit);
    };
    statviz::StatInfo ir = info(v.Iops.Read), iw = info(v.Iops.Write);
    statviz::StatInfo tr = info(v.Throughput.Read), tw = info(v.Throughput.Write);
    statviz::StatInfo lr = info(v.Latency.Read), lw = info(v.Latency.Write);
    Json cur[3];
    // These pointers to members fix what cur[0], cur[1] and cur[2] hold; their order must match
    // current_iops, current_throughput and current_latency in the row built below.
    const PerformanceIO DgStatView::*members[3] = {&DgStatView::Iops, &DgStatView::Throughput,
                                                   &DgStatView::Latency};
    for (int k = 0; k < 3; ++k) {
      double read = 0;
      double write = 0;
      // The values stay 0 when there is no current row at this index or its Count is below 2.
      if (i < currents.size() && currents[i].Count >= 2) {
        read = CurrentValue((currents[i].*members[k]).Read, currents[i].Count);
        write = CurrentValue((currents[i].*members[k]).Write, currents[i].Count);
      }
      cur[k] = {{"read", read}, {"write", write}};
    }
    // A maximum is the larger of the read and write peaks, not their sum: with reads at 200 and
    // writes at 100, max_iops is 200.
    out.push_back({{"id", v.Id},
                   {"current_iops", cur[0]},
                   {"current_throughput", cur[1]},
                   {"current_latency", cur[2]},
                   {"max_iops", std::max(ir.Max, iw.Max)},
                   {"max_throughput", std::max(tr.Max, tw.Max)},
                   {"min_latency", MinLatency(lr.Min, lw.Min)},
                   {"max_latency", std::max(lr.Max, lw.Max)},
                   {"iops", {{"read", Points(ir.Stat)}, {"write", Points(iw.Stat)}}},
                   {"throughput", {{"read", Points(tr.Stat)}, {"write", Points(tw.Stat)}}},
                   {"latency", {{"read", Points(lr.Stat)}, {"write", Points(lw.Stat)}}}});
  }
  return out;
}

}  // namespace tolvamgr::api::web::dashboard
