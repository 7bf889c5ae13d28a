// The GPU host's rules as tables: primary grid size by SM count, the silent
// warp schedule, the thermal rule, queue-pair record indices, BAR1 region
// sizes and the printf record reader.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/diagnostics.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/ipc_page.h"
#include "engine/gpu/kernel_launch.h"
#include "engine/gpu/monitor.h"
#include "engine/platform/captured_log.h"

namespace tolva {
namespace {

TEST(GpuRules, PrimaryBlocksLeaveFourMultiprocessorsFree) {
  const struct {
    int sm, blocks;
  } rows[] = {{5, 1}, {6, 2}, {23, 19}, {24, 20}, {25, 20}, {84, 20}};
  for (const auto& r : rows) EXPECT_EQ(primary_block_count(r.sm), r.blocks) << r.sm;
}

TEST(GpuRules, SilentWarpScheduleOverTwoHours) {
  // One silent warp watched every second: the seconds at which it is reported.
  std::vector<uint32_t> expected = {3,   10,   20,   30,   40,   50,   60,
                                    600, 1200, 1800, 2400, 3000, 3600, 7200};
  std::vector<uint32_t> reported;
  for (uint32_t e = 0; e <= 7200; ++e)
    if (e > 2 && watchdog_reports(e)) reported.push_back(e);
  EXPECT_EQ(reported, expected);
}

TEST(GpuRules, WatchdogStampsAnsweredWarpsAndReportsSilentOnes) {
  alignas(8) uint8_t page[ipc::kPageSize] = {};
  const uint32_t start = 1'000'000;
  // Primary block 1 warp 2 and secondary block 3 warp 31 stay silent since start.
  ipc::Store<uint32_t>(page, ipc::kPrimaryStamps + (1 * 6 + 2) * 4, start);
  ipc::Store<uint32_t>(page, ipc::kSecondaryStamps + (3 * 32 + 31) * 4, start);
  CapturedLog log;
  EXPECT_TRUE(run_watchdog(page, start + 3, 2));
  EXPECT_EQ(log.At(spdlog::level::err),
            (std::vector<std::string>{"GPU Kernel 1 Block 1 Warp 2 no response over 3 seconds",
                                      "GPU Kernel 2 Block 3 Warp 31 no response over 3 seconds"}));
  // Answered warps got the current time; a block past P is not looked at.
  EXPECT_EQ(ipc::Load<uint32_t>(page, ipc::kPrimaryStamps), start + 3);
  EXPECT_EQ(ipc::Load<uint32_t>(page, ipc::kPrimaryStamps + 2 * 6 * 4), 0u);
}

TEST(GpuRules, ThermalRuleLowersTheLockOnly) {
  const struct {
    unsigned current, locked, target;
  } rows[] = {
      {465, 1950, 450}, {464, 1950, 0},  {1935, 1950, 0}, {1934, 1950, 1919},
      {0, 1950, 0},     {2100, 1950, 0}, {1950, 1950, 0}, {900, 1000, 885},
  };
  for (const auto& r : rows)
    EXPECT_EQ(thermal_lock_target(r.current, r.locked), r.target) << r.current << "/" << r.locked;
}

TEST(GpuRules, QueuePairRecordIndices) {
  const struct {
    int owner, queue, drive, virt;
  } rows[] = {
      {0, 1, 0, 2080},    {0, 65, 64, 2144}, {1, 1, 65, 2208}, {31, 65, 2079, -1},
      {3, 128, -1, 2591}, {0, 0, -1, -1},    {32, 1, -1, -1},  {4, 1, 260, -1},
      {0, 66, -1, 2145},  {0, 129, -1, -1},  {-1, 1, -1, -1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(drive_qp_index(r.owner, r.queue), r.drive) << r.owner << "/" << r.queue;
    EXPECT_EQ(virtual_qp_index(r.owner, r.queue), r.virt) << r.owner << "/" << r.queue;
  }
}

TEST(GpuRules, Bar1RegionSizes) {
  EXPECT_EQ(bar1_region_units(0x1FF), 3482u);
  EXPECT_GT(bar1_region_units(0x1FF), kMaxBar1Units);
  EXPECT_EQ(bar1_region_units(0x1F7), 3354u);
  EXPECT_EQ(bar1_flags_for_processor("AMD EPYC 9654 96-Core Processor"), 0x1F7u);
  EXPECT_EQ(bar1_flags_for_processor("Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"), 0x196u);
  EXPECT_EQ(bar1_flags_for_processor("Intel(R) Core(TM) i9-13900K"), 0x194u);
}

// A printf record of the device layout: arguments from byte 8, the format
// text 8 bytes after the format offset.
std::vector<uint8_t> Record(const std::string& format,
                            std::vector<std::pair<uint32_t, uint64_t>> args) {
  std::vector<uint8_t> r(256, 0);
  uint16_t offset = static_cast<uint16_t>(16 * args.size());
  uint16_t header[4] = {0xC811, offset, 0, 0};
  std::memcpy(r.data(), header, 8);
  for (size_t i = 0; i < args.size(); ++i) {
    std::memcpy(r.data() + 8 + 16 * i, &args[i].first, 4);
    std::memcpy(r.data() + 16 + 16 * i, &args[i].second, 8);
  }
  std::memcpy(r.data() + 8 + offset, format.data(), format.size());
  return r;
}

TEST(GpuRules, PrintfRecordsAreExpandedInDeviceOrder) {
  std::vector<uint8_t> buffer(65536, 0);
  auto put = [&](size_t slot, const std::vector<uint8_t>& r) {
    std::memcpy(buffer.data() + slot * 256, r.data(), 256);
  };
  float half = 0.5f;
  uint32_t half_bits;
  std::memcpy(&half_bits, &half, 4);
  put(0, Record("assert at line %d (%x) 100%%", {{4, 42}, {4, 255}}));
  put(1, Record("value %.1f", {{4, half_bits}}));
  std::vector<uint8_t> overflow = Record("ignored", {});
  overflow[2] = overflow[3] = 0;
  put(2, overflow);
  // Nothing after slot 3; the device writes at slot 3.
  EXPECT_EQ(read_printf_records(buffer.data(), 0, 3 * 256),
            (std::vector<std::string>{"assert at line 42 (ff) 100%", "value 0.5",
                                      "Printf buffer overflow"}));
  // A first record without the marker yields nothing.
  buffer[0] = 0;
  EXPECT_TRUE(read_printf_records(buffer.data(), 0, 0).empty());
  EXPECT_TRUE(read_printf_records(buffer.data(), 0, 3 * 256).empty());
  // An argument size past the record ends the reading.
  put(0, Record("%d", {{300, 1}}));
  EXPECT_EQ(read_printf_records(buffer.data(), 0, 3 * 256),
            (std::vector<std::string>{"Corrupt printf buffer data - aborting"}));
}

TEST(GpuRules, PrintfReaderWritesWhatItCannotFormatAsText) {
  // A buffer read after an assertion may be corrupt: a directive the reader
  // cannot format, or more directives than the record has arguments, stays
  // as its own text and the records after it are still read.
  const struct {
    std::string format;
    std::vector<std::pair<uint32_t, uint64_t>> args;
    std::string line;
  } rows[] = {
      {"width %*d", {{4, 7}}, "width %*d"},
      {"precision %.*f", {{8, 0}}, "precision %.*f"},
      {"grouped %'d", {{4, 1000}}, "grouped %'d"},
      {"garbled %5.3.2d", {{4, 1}}, "garbled %5.3.2d"},
      {"count %d %d %x", {{4, 1}}, "count 1 %d %x"},
      {"none %d %s", {}, "none %d %s"},
      {"trailing %", {}, "trailing %"},
      {"pointer %p", {{4, 0x2a}}, "pointer 0x2a"},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> record = Record(r.format, r.args);
    if (r.args.empty()) {
      // No room for any argument: the format text follows the header's 8 bytes.
      const uint16_t offset = 8;
      std::memcpy(record.data() + 2, &offset, 2);
      std::memcpy(record.data() + 16, r.format.c_str(), r.format.size() + 1);
    }
    std::vector<uint8_t> buffer(65536, 0);
    std::memcpy(buffer.data(), record.data(), 256);
    std::memcpy(buffer.data() + 256, Record("next %d", {{4, 2}}).data(), 256);
    std::vector<std::string> lines;
    ASSERT_NO_THROW(lines = read_printf_records(buffer.data(), 0, 2 * 256)) << r.format;
    EXPECT_EQ(lines, (std::vector<std::string>{r.line, "next 2"})) << r.format;
  }
}

}  // namespace
}  // namespace tolva
