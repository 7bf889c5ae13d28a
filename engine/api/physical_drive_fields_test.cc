// The controller limits that refuse an NVMe drive, and the SMART page as the
// description reports it.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/host/nvme_capabilities.h"
#include "engine/api/smart_log_fields.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// Four bare integers in a row are easy to swap: the order is MDTS exponent, MPSMIN, queue length,
// LBA shift. The braces zero whatever other members the struct has.
NvmeCtrlLimits Limits(uint32_t mdts, uint32_t mpsmin, uint32_t queue_length, uint32_t lba_shift) {
  NvmeCtrlLimits limits{};
  limits.mdts = mdts;
  limits.mpsmin = mpsmin;
  limits.queue_length = queue_length;
  limits.lba_shift = lba_shift;
  return limits;
}

// Several rows break more than one limit, which pins the order of the checks. Row {5, 2, 16, 7}
// has a short queue too but must answer MPSMIN, and {5, 0, 255, 13} has a refused LBA size but
// must answer the queue length. MDTS and the LBA shift are powers of two: 4 gives 16 pages, 13
// gives 8192 bytes.
TEST(NvmeCapabilities, FirstFailingCheckGivesTheReason) {
  struct Case {
    NvmeCtrlLimits limits;
    std::string reason;
  } cases[] = {
      {Limits(1, 3, 0xDEADBEEF, 7), ""},  // unknown limits are not checked
      {Limits(0, 0, 1024, 9), ""},        // MDTS 0: no limit
      {Limits(5, 0, 256, 12), ""},
      {Limits(1, 0, 1024, 9), "MDTS is too small: 2 pages"},
      {Limits(4, 1, 1024, 9), "MDTS is too small: 16 pages"},
      {Limits(5, 2, 16, 7), "MPSMIN is not supported: 2"},
      {Limits(5, 0, 1024, 13), "LBA size is not supported: 8192"},
      {Limits(5, 0, 255, 13), "queue len is too small: 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // An empty string means the drive is accepted. The text is compared whole, so rewording a
    // message breaks its row.
    EXPECT_EQ(CheckNvmeCapabilities(c.limits), c.reason);
  }
}

template <typename T>
void Put(uint8_t* page, size_t at, T value) {
  // Copying bytes lets a value land at any offset without an aligned pointer. T sets how many
  // bytes are written.
  std::memcpy(page + at, &value, sizeof(value));
}

TEST(SmartLogFields, EveryFieldComesFromItsOffset) {
  uint8_t page[512] = {};
  for (int i = 0; i < 7; ++i) page[i] = static_cast<uint8_t>(0x10 + i);
  // Each 64-bit half carries its own offset, so a field read from the wrong
  // place shows.
  for (size_t at = 32; at < 192; at += 8) Put<uint64_t>(page, at, 0x1000000000ull + at);
  for (size_t at = 192; at < 200; at += 4)
    Put<uint32_t>(page, at, 0x70000 + static_cast<uint32_t>(at));
  // Bytes 200 to 215 stay zero, so a field wrongly read from that gap gives 0 instead of its
  // marker.
  for (size_t at = 216; at < 232; at += 4)
    Put<uint32_t>(page, at, 0x70000 + static_cast<uint32_t>(at));
  tvapi::NVMeSMARTLog log;
  DecodeSmartLog(page, 41, &log);

  EXPECT_EQ(log.critical_warning(), 0x10u);
  EXPECT_EQ(log.temperature(), 41u);  // not the page's kelvin bytes
  EXPECT_EQ(log.available_spare(), 0x13u);
  EXPECT_EQ(log.spare_thresh(), 0x14u);
  EXPECT_EQ(log.percent_used(), 0x15u);
  EXPECT_EQ(log.endurance_group_critical_warning_summary(), 0x16u);
  // Rebuilds the marker stored at an offset: 40 gives 0x1000000028. It needs more than 32 bits, so
  // a counter cut to 32 bits fails as well.
  auto at = [](size_t offset) { return 0x1000000000ull + offset; };
  EXPECT_EQ(log.data_units_read_low(), at(32));
  EXPECT_EQ(log.data_units_read_high(), at(40));
  EXPECT_EQ(log.data_units_written_low(), at(48));
  EXPECT_EQ(log.data_units_written_high(), at(56));
  EXPECT_EQ(log.host_reads_low(), at(64));
  EXPECT_EQ(log.host_reads_high(), at(72));
  EXPECT_EQ(log.host_writes_low(), at(80));
  EXPECT_EQ(log.host_writes_high(), at(88));
  EXPECT_EQ(log.controller_busy_time_low(), at(96));
  EXPECT_EQ(log.controller_busy_time_high(), at(104));
  EXPECT_EQ(log.power_cycles_low(), at(112));
  EXPECT_EQ(log.power_cycles_high(), at(120));
  EXPECT_EQ(log.power_on_hours_low(), at(128));
  EXPECT_EQ(log.power_on_hours_high(), at(136));
  EXPECT_EQ(log.unsafe_shutdown_low(), at(144));
  EXPECT_EQ(log.unsafe_shutdown_high(), at(152));
  EXPECT_EQ(log.media_errors_low(), at(160));
  EXPECT_EQ(log.media_errors_high(), at(168));
  EXPECT_EQ(log.number_of_error_log_entries_low(), at(176));
  EXPECT_EQ(log.number_of_error_log_entries_high(), at(184));
  // The 32-bit markers use another base, so byte 192 holds 0x700C0.
  EXPECT_EQ(log.warning_composite_temperature_time(), 0x70000u + 192);
  EXPECT_EQ(log.critical_composite_temperature_time(), 0x70000u + 196);
  EXPECT_EQ(log.thermal_temperature_1_transition_count(), 0x70000u + 216);
  EXPECT_EQ(log.thermal_temperature_2_transition_count(), 0x70000u + 220);
  EXPECT_EQ(log.thermal_temperature_1_total_time(), 0x70000u + 224);
  EXPECT_EQ(log.thermal_temperature_2_total_time(), 0x70000u + 228);
}

}  // namespace
}  // namespace tolva
