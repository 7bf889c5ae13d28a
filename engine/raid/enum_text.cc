/*
 * Turns enumeration numbers into texts, reads a few texts back and sorts drive and group states
 * into classes. Each to_string function owns a constant table and hands it to Lookup with its own
 * fallback text, so an unknown number yields a printable word and not an error. The parsers
 * likewise end in a fixed value. No call leaves anything behind for the next.
 */
#include "engine/raid/enum_text.h"

#include "engine/platform/ignore_case.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Keeps only a pointer, so the text has to outlive the table; the string literals used here do.
struct Name {
  int32_t value;
  const char* text;
};

// The array is taken by reference so that its length is deduced, and a table can grow without a
// count to maintain. The search is linear and the first match wins.
template <size_t N>
std::string Lookup(const Name (&table)[N], int32_t value, const char* otherwise) {
  for (const Name& name : table) {
    if (name.value == value) return name.text;
  }
  return otherwise;
}

}  // namespace

std::string dg_mode_to_string(int32_t mode) {
  static constexpr Name kTable[] = {
      {tvapi::DGM_RAID0, "RAID0"}, {tvapi::DGM_RAID1, "RAID1"}, {tvapi::DGM_RAID10, "RAID10"},
      {tvapi::DGM_RAID5, "RAID5"}, {tvapi::DGM_RAID6, "RAID6"},
  };
  return Lookup(kTable, mode, "UNKNOWN");
}

// These words also go into event keys, such as st_old "optimal" when a group degrades, so a
// changed word reaches whoever reads the events.
std::string dg_state_to_string(int32_t state) {
  static constexpr Name kTable[] = {
      {tvapi::DGS_OFFLINE, "offline"},   {tvapi::DGS_OPTIMAL, "optimal"},
      {tvapi::DGS_DEGRADED, "degraded"}, {tvapi::DGS_PARTIALLY_DEGRADED, "partially degraded"},
      {tvapi::DGS_RECOVERY, "recovery"}, {tvapi::DGS_FAILED, "failed"},
      {tvapi::DGS_INIT, "init"},         {tvapi::DGS_RESYNC, "resync"},
      {tvapi::DGS_RESCUE, "rescue"},
  };
  return Lookup(kTable, state, "unknown");
}

std::string pd_state_to_string(int32_t state) {
  static constexpr Name kTable[] = {
      {tvapi::PDS_ONLINE, "online"},
      {tvapi::PDS_FAILED, "failed"},
      {tvapi::PDS_OFFLINE, "offline"},
      {tvapi::PDS_REBUILD, "rebuild"},
      {tvapi::PDS_MISSING, "missing"},
      {tvapi::PDS_UNCONFIGURED_GOOD, "unconfigured good"},
      {tvapi::PDS_UNCONFIGURED_BAD, "unconfigured bad"},
  };
  return Lookup(kTable, state, "unknown");
}

std::string pd_type_to_string(int32_t type) {
  static constexpr Name kTable[] = {
      {tvapi::PDT_NVME_PCI, "NVME_PCI"},
      {tvapi::PDT_NVME_FABRIC, "NVME_FABRIC"},
      {tvapi::PDT_SCSI, "SCSI"},
      {tvapi::PDT_FAKE, "FAKE"},
      {tvapi::PDT_GENERIC_BLK, "GENERIC_BLK"},
      {tvapi::PDT_NVME_FABRIC_NS, "NVME_FABRIC_NS"},
  };
  return Lookup(kTable, type, "UNKNOWN");
}

std::string speed_to_string(int32_t speed) {
  static constexpr Name kTable[] = {
      {tvapi::RBS_LOW, "low"},
      {tvapi::RBS_NORMAL, "normal"},
      {tvapi::RBS_HIGH, "high"},
  };
  // The fallback is the literal text "(null)", not a null pointer; speed 32 gives it, for example.
  return Lookup(kTable, speed, "(null)");
}

std::string led_pattern_to_string(int32_t pattern) {
  static constexpr Name kTable[] = {
      {tvapi::LP_NORMAL, "normal"},     {tvapi::LP_FAILURE, "failure"},
      {tvapi::LP_REBUILD, "rebuild"},   {tvapi::LP_LOCATE, "locate"},
      {tvapi::LP_HOTSPARE, "hotspare"}, {tvapi::LP_MISSING, "missing"},
  };
  return Lookup(kTable, pattern, "unknown");
}

std::string led_state_to_string(int32_t state) {
  static constexpr Name kTable[] = {
      {tvapi::LS_OFF, "OFF"},
      {tvapi::LS_ON, "ON"},
      {tvapi::LS_BLINK, "BLINK"},
  };
  return Lookup(kTable, state, "UNKNOWN");
}

std::string led_type_to_string(int32_t type) {
  static constexpr Name kTable[] = {{tvapi::LT_PWR, "PWR"}, {tvapi::LT_ATTN, "ATTN"}};
  return Lookup(kTable, type, "UNKNOWN");
}

// Unknown text cannot be told apart from a real "info" by the result.
uint32_t severity_from_string(std::string_view text) {
  if (text == "info") return tvapi::EVS_INFO;
  if (text == "warning") return tvapi::EVS_WARN;
  if (text == "error") return tvapi::EVS_ERROR;
  if (text == "critical") return tvapi::EVS_CRITICAL;
  if (text == "fatal") return tvapi::EVS_FATAL;
  return tvapi::EVS_INFO;
}

// The table's case does not matter to the comparison, so "rebuild" as written by
// led_pattern_to_string reads back as LP_REBUILD. A new pattern has to be added to both tables, or
// it reads back as normal.
int32_t led_pattern_from_string(std::string_view text) {
  static constexpr Name kTable[] = {
      {tvapi::LP_NORMAL, "NORMAL"},     {tvapi::LP_FAILURE, "FAILURE"},
      {tvapi::LP_REBUILD, "REBUILD"},   {tvapi::LP_LOCATE, "LOCATE"},
      {tvapi::LP_HOTSPARE, "HOTSPARE"}, {tvapi::LP_MISSING, "MISSING"},
  };
  for (const Name& name : kTable) {
    if (EqualsIgnoreCase(text, name.text)) return name.value;
  }
  return tvapi::LP_NORMAL;
}

// Unlike the two parsers above, this one has a separate value for text it does not know.
int32_t pd_marker_from_string(std::string_view text) {
  if (EqualsIgnoreCase(text, "offline")) return tvapi::PDM_OFFLINE;
  if (EqualsIgnoreCase(text, "online")) return tvapi::PDM_ONLINE;
  if (EqualsIgnoreCase(text, "bad")) return tvapi::PDM_BAD;
  if (EqualsIgnoreCase(text, "good")) return tvapi::PDM_GOOD;
  return tvapi::PDM_UNKNOWN;
}

// Online states are listed one by one, so a newly added state counts as not online until it is
// named here.
bool is_dg_state_online(int32_t state) {
  switch (state) {
    case tvapi::DGS_OPTIMAL:
    case tvapi::DGS_DEGRADED:
    case tvapi::DGS_PARTIALLY_DEGRADED:
    case tvapi::DGS_RECOVERY:
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC:
    case tvapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

bool is_pd_active(int32_t state) {
  return state == tvapi::PDS_ONLINE || state == tvapi::PDS_REBUILD;
}

// Builds on is_pd_active, so a state added there counts as healthy too.
bool is_pd_healthy(int32_t state) {
  return is_pd_active(state) || state == tvapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace tolva
