// Names of the shared enumerations and the permission-check lookups.

#include "mgr/internal/common/enums.h"

#include <regex>

#include <gtest/gtest.h>

#include "mgr/internal/common/rbac.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/common/version.h"

namespace tolvamgr::common {
namespace {

// The unnamed values sit in or next to gaps of the numbering: for ResourceType, 9 lies between
// TOLVA_CC and the service status, 12 follows SKIP and 37 follows the last manager kind. A name
// table indexed without regard to these gaps would fail here.
TEST(EnumsTest, NamesAndUnnamedValues) {
  struct Case {
    std::string_view got;
    std::string_view want;
  };
  // Both columns are views, so a made text such as "ResourceType(9)" must outlive the String call
  // that returned it; the loop reads it only after the whole table is built.
  const Case cases[] = {
      {String(TOLVA_PD), "pd"},
      {String(TOLVA_SERVICE), "service_status"},
      {String(MGR_CC_REPORT), "cc_report"},
      {String(RT_NONE), "none"},
      {String(static_cast<ResourceType>(9)), "ResourceType(9)"},
      {String(static_cast<ResourceType>(12)), "ResourceType(12)"},
      {String(static_cast<ResourceType>(37)), "ResourceType(37)"},
      {String(NT_QS_PROGRESS), "quick_setup.progress"},
      {String(ES_WARN), "warning"},
      {String(TS_FINISH), "tag for checking"},
      {String(PDS_HOTSPARE), "hotspare(deprecated)"},
      {String(PDT_NVME_FABRIC_NS), "nvme_fabric_ns (deprecated)"},
      {String(SCS_NOCACHE), "no_cached"},
      {String(DGSM_PLACE_HOLDER), "placeholder"},
      {String(DGSM_EXTREME), "extreme"},
      {String(static_cast<DriveGroupSpeedMode>(2)), "DriveGroupSpeedMode(2)"},
      {String(DGIT_UNKNOWN), "unknown"},
      {String(static_cast<DriveGroupInitType>(3)), "DriveGroupInitType(3)"},
      {String(DGJ_UNKNOWN), "unknown"},
      {String(CCP_UNKNOWN), "unknown"},
      {String(CCS_SPECIFIC_TIME), "specific_time"},
      {String(VDS_TRANSFORM), "transform"},
      {String(static_cast<DriveGroupState>(10)), "DriveGroupState(10)"},
      {String(static_cast<DriveGroupState>(12)), "DriveGroupState(12)"},
      {String(static_cast<RBACResource>(18)), "RBACResource(18)"},
      {String(ErrConnFailed), "connection failed"},
      {String(static_cast<MgrErrorStatus>(-1)), "MgrErrorStatus(-1)"},
      {String(static_cast<MgrErrorStatus>(9)), "MgrErrorStatus(9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // A named value's text is a constant: the same characters every time.
  EXPECT_EQ(String(DGS_PARTIALLY_DEGRADED).data(), String(DGS_PARTIALLY_DEGRADED).data());
  // The underlying types fix these sizes, so a changed width stops the build instead of failing at
  // run time.
  static_assert(sizeof(ResourceType) == 1 && sizeof(MgrErrorStatus) == 8);
}

// The casts to int let values of two unrelated enumerations be compared by number. One or two
// members stand for each enumeration checked.
TEST(EnumsTest, EngineKindsCarryTheControlApiNumbers) {
  EXPECT_EQ(static_cast<int>(TOLVA_SERVICE), static_cast<int>(tvapi::SERVICE_STATUS));
  EXPECT_EQ(static_cast<int>(TOLVA_CC), static_cast<int>(tvapi::TOLVA_CC));
  EXPECT_EQ(static_cast<int>(PDS_UNCONFIGURED_BAD), static_cast<int>(tvapi::PDS_UNCONFIGURED_BAD));
  EXPECT_EQ(static_cast<int>(DGSM_HIGH), static_cast<int>(tvapi::RBS_HIGH));
  EXPECT_EQ(static_cast<int>(VDS_RESCUE), static_cast<int>(tvapi::DGS_RESCUE));
}

// A hit gives the value with an empty error. A miss gives RBACR_UNKNOWN with a message that quotes
// the name as it was asked.
TEST(RbacTest, LookupsAreExactOverNamedValues) {
  auto [userme, err] = GetRBACResource("userme");
  EXPECT_EQ(userme, RBACR_USERME);
  EXPECT_FALSE(err);
  EXPECT_EQ(GetRBACResource("end").value, RBACR_END);
  // Each name misses for its own reason: wrong case, the word for the fallback value itself, the
  // made text of an unnamed value, and no text, where the message ends after the colon and space.
  for (const char* name : {"UserMe", "unknown", "RBACResource(18)", ""}) {
    auto [value, miss] = GetRBACResource(name);
    EXPECT_EQ(value, RBACR_UNKNOWN) << name;
    EXPECT_EQ(miss.Message(), std::string("rbac resource not found: ") + name);
  }
  EXPECT_EQ(GetRBACAction("end").value, RBACA_END);
  EXPECT_EQ(GetRBACAction("delete").value, RBACA_DELETE);
  EXPECT_EQ(GetRBACAction("Read").err.Message(), "rbac action not found: Read");
}

// The library's default object keeps its keys sorted, which makes the dumped text stable enough to
// compare whole.
TEST(RecordsTest, NotificationPayloadsInJson) {
  EventData data{"qx.raid.dg.degraded", {{"dg_id", "1"}}, "warning"};
  nlohmann::json j = data;
  EXPECT_EQ(j.dump(),
            R"({"name":"qx.raid.dg.degraded","params":{"dg_id":"1"},"severity":"warning"})");
  EXPECT_EQ(j.get<EventData>().Params.at("dg_id"), "1");
  // Severity is left out here, and reading must throw rather than fill in a default.
  EXPECT_THROW(nlohmann::json::parse(R"({"name":"x","params":{}})").get<EventData>(),
               nlohmann::json::exception);
  // The resource type is written as its number, 2 for TOLVA_VD, and not as its name, while the id
  // stays a string.
  EXPECT_EQ(nlohmann::json(ResourceUnmarkedData{TOLVA_VD, "42"}).dump(),
            R"({"type":2,"uuid":"42"})");
}

// The pattern must match the whole text, so "1.2.3-AB-45.g0123abcd" passes and the same text with
// a suffix does not.
TEST(VersionTest, VersionTextHasTheBuildForm) {
  std::string version(MGRVersion());
  EXPECT_TRUE(version == "0.1-local" ||
              std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+-[A-Z]{2}-\d+\.g[0-9a-f]{8})")))
      << version;
}

}  // namespace
}  // namespace tolvamgr::common
