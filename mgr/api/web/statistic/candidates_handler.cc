/*
 * Builds the JSON lists from which the page picks a drive group and then one of its drives. The
 * group list reads no body; both drive lists first call group(), which turns the body into a drive
 * group or writes the error reply itself, so a caller that gets false must return without
 * answering again. Uuids leave through Signed() and come back through the signed parse in group(),
 * so the two must stay inverse.
 */
#include "mgr/api/web/statistic/candidates_handler.h"

#include <algorithm>
#include <string>

#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::statistic {

namespace core = ::tolvamgr::common;
using Json = nlohmann::ordered_json;

namespace {

// Uuids from 2^63 up come out negative: 0xF000000000000001 becomes -1152921504606846975.
std::string Signed(uint64_t uuid) {
  return std::to_string(static_cast<int64_t>(uuid));
}

void Answer(HttpContext& c, Json data) {
  respond::Reply(c, respond::EnvelopeAnswer(0, std::move(data), nullptr));
}

}  // namespace

void CandidatesHandler::QueryDgCandidates(HttpContext& c) {
  Json candidates = Json::array();
  for (const entity::DriveGroupRef& dg :
       dgUsecase_.GetSortedList([](const entity::DriveGroupRef&a, const entity::DriveGroupRef&b) {
         return ::tolvamgr::api::common::DriveGroupSortFunc(*a, *b);
       })) {
    candidates.push_back({{"id", log::Sprintf("DG-%d", dg->Id)},
                          {"uuid", Signed(dg->Uuid)},
                          {"has_vd", !vdUsecase_.GetListByDG(dg->Uuid).empty()}});
  }
  Answer(c, {{"candidates", candidates}});
}

bool CandidatesHandler::group(HttpContext& c, std::string& text, entity::DriveGroupRef& dg) {
  Json body = Json::parse(c.Body(), nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is no object and fails
  // here. A missing dg_uuid passes, becomes empty text below and is refused by the number parse.
  if (!body.is_object() || (body.contains("dg_uuid") && !body["dg_uuid"].is_string())) {
    respond::Error(c, 201, "invalid request body");
    return false;
  }
  text = body.value("dg_uuid", "");
  int64_t uuid = 0;
  try {
    size_t used = 0;
    // stoll throws on text without digits and on values outside the signed 64-bit range, but stops
    // quietly after "12" in "12ab", so the used length is compared as well.
    uuid = std::stoll(text, &used, 10);
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    respond::Error(c, 201, "invalid request body");
    return false;
  }
  auto groups = dgUsecase_.GetMap();
  // The cast undoes Signed(): -1 looks up 0xFFFFFFFFFFFFFFFF.
  auto it = groups.find(static_cast<uint64_t>(uuid));
  if (it == groups.end()) {
    respond::Error(c, 1400, "");
    return false;
  }
  dg = it->second;
  return true;
}

void CandidatesHandler::QueryVdCandidates(HttpContext& c) {
  std::string text;
  entity::DriveGroupRef dg;
  if (!group(c, text, dg)) return;
  std::vector<entity::VirtualDriveRef> vds = vdUsecase_.GetListByDG(dg->Uuid);
  std::stable_sort(vds.begin(), vds.end(),
                   [](const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
                     return ::tolvamgr::api::common::VirtualDriveSortFunc(*a, *b);
                   });
  Json candidates = Json::array();
  for (const entity::VirtualDriveRef& vd : vds) {
    candidates.push_back({{"id", log::Sprintf("VD-%d", vd->Id)}, {"uuid", Signed(vd->Uuid)}});
  }
  Answer(c, {{"dg_uuid", text}, {"candidates", candidates}});
}

void CandidatesHandler::QueryPdCandidates(HttpContext& c) {
  std::string text;
  entity::DriveGroupRef dg;
  if (!group(c, text, dg)) return;
  auto pds = pdUsecase_.GetMap();
  Json candidates = Json::array();
  for (uint64_t uuid : dg->PdUuids) {
    // A drive the group lists but the map lacks is left out; the others keep the group's order.
    auto it = pds.find(uuid);
    if (it == pds.end()) continue;
    candidates.push_back({{"id", log::Sprintf("PD-%d", it->second->Id)}, {"uuid", Signed(uuid)}});
  }
  Answer(c, {{"dg_uuid", text}, {"candidates", candidates}});
}

}  // namespace tolvamgr::api::web::statistic
