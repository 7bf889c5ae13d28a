/*
 * Answers the chart queries by checking the JSON body, working out its window and step, and
 * matching the sent uuid texts to known objects. The public routes share query() and differ in the
 * id map, name prefix, cache, reader and combining step that Kind selects. A realtime query is
 * tried against that kind's cache first; otherwise the reader's data is combined, and for drive
 * groups the series of their virtual drives are summed. Bind has to accept the body before
 * anything else reads it, because the later code indexes members without checking them again.
 */
#include "mgr/api/web/statistic/statistics_handler.h"

#include <set>
#include <string>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::statistic {

namespace core = ::tolvamgr::common;
using Json = nlohmann::ordered_json;

namespace {

std::string Required(const char* member) {
  return log::Sprintf(
      "Key: 'StatisticsQueryReq.%s' Error:Field validation for '%s' failed on the 'required' "
      "tag",
      member, member);
}

// The body's failure, or "" with `body` decoded.
std::string Bind(const std::string& text, nlohmann::json& body) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. An
  // array or a bare number parses, but is refused by the object test.
  body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "invalid character in request body";
  if (!body.contains("type") || !body["type"].is_string() ||
      body["type"].get<std::string>().empty())
    return Required("Type");
  if (!body.contains("params") || body["params"].is_null()) return Required("Params");
  if (!body.contains("sections") || !body["sections"].is_array()) return Required("Sections");
  for (const auto& section : body["sections"]) {
    if (!section.is_object()) return "json: cannot unmarshal sections";
    if (section.contains("uuids") && !section["uuids"].is_array())
      return "json: cannot unmarshal uuids";
    // A section without uuids passes as an empty list. A JSON number such as 900 fails the whole
    // request, while a text such as "abc" passes here and is dropped later by query().
    for (const auto& uuid : section.value("uuids", nlohmann::json::array())) {
      if (!uuid.is_string()) return "json: cannot unmarshal uuids";
    }
  }
  if (body.contains("preference") && !body["preference"].is_null()) {
    const auto& p = body["preference"];
    if (!p.is_object()) return "json: cannot unmarshal preference";
    // An absent flag passes, but null or 1 is refused. Preference() relies on this: value() falls
    // back only for an absent key and throws on a wrong type.
    for (const char* key : {"agg", "read", "write"}) {
      if (p.contains(key) && !p[key].is_boolean()) return "json: cannot unmarshal preference";
    }
  }
  return "";
}

StatisticsPreference Preference(const nlohmann::json& body) {
  StatisticsPreference p;
  if (!body.contains("preference") || !body["preference"].is_object()) return p;
  const auto& pref = body["preference"];
  p.Agg = pref.value("agg", false);
  p.Read = pref.value("read", false);
  p.Write = pref.value("write", false);
  return p;
}

}  // namespace

StatisticsHandler::StatisticsHandler(const usecases::DriveGroupUsecase& dgUsecase,
                                     const usecases::VirtualDriveUsecase& vdUsecase,
                                     const usecases::PhysicalDriveUsecase& pdUsecase,
                                     StatisticsSources sources, realtimeCache* dgs,
                                     realtimeCache* vds, realtimeCache* pds)
    : dgUsecase_(dgUsecase),
      vdUsecase_(vdUsecase),
      pdUsecase_(pdUsecase),
      sources_(std::move(sources)),
      dgs_(dgs),
      vds_(vds),
      pds_(pds) {
  // Calling an empty std::function throws, so the default lets query() call now without a test.
  // The readers get no default and have to be set for the kinds that are queried.
  if (!sources_.now) sources_.now = [] { return std::chrono::system_clock::now(); };
}

void StatisticsHandler::QueryDgs(HttpContext& c) {
  query(c, Kind::kDg);
}
void StatisticsHandler::QueryVds(HttpContext& c) {
  query(c, Kind::kVd);
}
void StatisticsHandler::QueryPds(HttpContext& c) {
  query(c, Kind::kPd);
}

// Works in two passes: the virtual drives of all wanted groups are combined under their own uuids,
// then each group adds up its members' series point by point. Two drives at 100 IOPS each give a
// group line at 200.
statisticQueryResult StatisticsHandler::combineDriveGroup(
    const std::map<uint64_t, mon::RRDData>& data, const statisticCombineParams& params) const {
  std::map<uint64_t, std::vector<uint64_t>> members;
  statisticCombineParams vdParams = params;
  // The copy keeps the window and the preference, but the group uuids must go, since `data` is
  // keyed by drive uuid.
  vdParams.Targets.clear();
  for (uint64_t dg : params.Targets) {
    for (const entity::VirtualDriveRef& vd : vdUsecase_.GetListByDG(dg)) {
      members[dg].push_back(vd->Uuid);
      vdParams.Targets.push_back(vd->Uuid);
    }
  }
  statisticQueryResult vdResult = combineDataMap(data, vdParams);
  statisticQueryResult result;
  result.Count = vdResult.Count;
  struct Wanted {
    bool on;
    ReadWriteAttr rw;
  };
  const Wanted kinds[] = {{params.Preference.Read, RWA_READ},
                          {params.Preference.Write, RWA_WRITE},
                          {params.Preference.Agg, RWA_AGG}};
  for (uint64_t dg : params.Targets) {
    for (const Wanted& kind : kinds) {
      if (!kind.on) continue;
      for (IndexAttr ia : {IA_IOPS, IA_THROUGHPUT, IA_LATENCY}) {
        // Every series starts at full length with negative values. A group without virtual drives
        // adds nothing to it and so still gets a line as long as the others.
        statviz::DataPointStat series(static_cast<size_t>(vdResult.Count), mon::DataPoint{-1, 0});
        for (uint64_t vd : members[dg]) {
          auto it = vdResult.Data.find({vd, kind.rw, ia});
          if (it != vdResult.Data.end()) statviz::Sum(series, it->second.Stat);
        }
        // The figures come from the summed series, not from the drives' own figures: peaks of 100
        // at different times give a maximum of 100, not 200. The end date goes before the start
        // date in this call.
        result.Data[{dg, kind.rw, ia}] =
            statviz::GetStatInfo(series, params.EndDate, params.StartDate, kChartPoints);
      }
    }
  }
  return result;
}

void StatisticsHandler::query(HttpContext& c, Kind kind) {
  nlohmann::json body;
  std::string bad = Bind(c.Body(), body);
  if (!bad.empty()) return respond::Error(c, 201, bad);
  auto [window, dateErr] =
      getQueryDate(body["type"].get<std::string>(), body["params"], sources_.now());
  if (dateErr) return respond::Error(c, 201, "invalid request body");
  const auto [start, end] = window;
  const std::chrono::seconds step = calcResolution(start, end);

  // The objects the uuids may name, with their ids.
  std::map<uint64_t, int> ids;
  // Only the map of the asked kind is loaded, so a uuid of another kind counts as unknown.
  const char* format = "DG-%d";
  if (kind == Kind::kDg) {
    for (const auto& [uuid, dg] : dgUsecase_.GetMap()) ids[uuid] = dg->Id;
  } else if (kind == Kind::kVd) {
    format = "VD-%d";
    for (const auto& [uuid, vd] : vdUsecase_.GetMap()) ids[uuid] = vd->Id;
  } else {
    format = "PD-%d";
    for (const auto& [uuid, pd] : pdUsecase_.GetMap()) ids[uuid] = pd->Id;
  }
  std::vector<sectionInfo> sections;
  std::set<uint64_t> querySet;
  std::vector<uint64_t> targets;
  for (const auto& section : body["sections"]) {
    sectionInfo info;
    for (const auto& text : section.value("uuids", nlohmann::json::array())) {
      const std::string uuidText = text.get<std::string>();
      auto [uuid, err] = core::ParseUint64(uuidText);
      // Unreadable and unknown uuids are skipped without an error, so one deleted drive does not
      // fail the whole page.
      if (err) continue;
      auto it = ids.find(uuid);
      if (it == ids.end()) continue;
      // Targets are unique by number, while `info` keeps each text as sent: "900" and "0900" are
      // queried once but give two lines.
      if (querySet.insert(uuid).second) targets.push_back(uuid);
      info.push_back({log::Sprintf(format, it->second), uuid, uuidText});
    }
    // Added even when no uuid was kept, so the sections stay in step with those of the request.
    sections.push_back(std::move(info));
  }
  statisticCombineParams params{start, end, Preference(body), targets};

  realtimeCache* cache = kind == Kind::kDg ? dgs_ : kind == Kind::kVd ? vds_ : pds_;
  if (cache != nullptr && body["type"] == "realtime") {
    // A partial hit is not used: unless every series is there, the whole answer is read afresh
    // below.
    auto [cached, all] = cache->Get(parseQueryIndex(params.Targets, params.Preference));
    if (all) {
      return respond::Reply(c, respond::EnvelopeAnswer(
                                   0, buildResponse(cached, sections, params.Preference), nullptr));
    }
  }
  // Drive groups read the virtual drives' files too, since combineDriveGroup builds their series
  // from those.
  const DataReader& reader = kind == Kind::kPd ? sources_.pdData : sources_.vdData;
  std::map<uint64_t, mon::RRDData> data = reader(step, start, end);
  statisticQueryResult result =
      kind == Kind::kDg ? combineDriveGroup(data, params) : combineDataMap(data, params);
  respond::Reply(
      c, respond::EnvelopeAnswer(0, buildResponse(result, sections, params.Preference), nullptr));
}

}  // namespace tolvamgr::api::web::statistic
