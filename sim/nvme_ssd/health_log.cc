/*
 * Keeps running totals of commands, bytes and errors and turns them into log page bytes on
 * request. The page builders only read this state and return a fresh vector each time. Identity
 * values and the start time are fixed at construction.
 */
#include "sim/nvme_ssd/health_log.h"

#include <cstring>

namespace sim {
namespace {

template <typename T>
void Put(std::vector<uint8_t>& page, size_t at, T value) {
  std::memcpy(&page[at], &value, sizeof value);
}

}  // namespace

HealthLog::HealthLog(const NvmeSsdConfig& config)
    : identity_(config), created_(std::chrono::steady_clock::now()) {}

void HealthLog::RecordError(uint16_t sq_id, uint16_t cid, uint16_t status, uint64_t lba,
                            uint32_t nsid) {
  // Numbers start at 1 and go on counting after old entries drop out: the 65th error removes
  // number 1.
  errors_.push_front({++error_count_, sq_id, cid, status, lba, nsid});
  if (errors_.size() > kErrorEntries) errors_.pop_back();
}

std::vector<uint8_t> HealthLog::Smart() const {
  NvmeSmartCounters counters;
  counters.bytes_read = bytes_read_;
  counters.bytes_written = bytes_written_;
  counters.read_commands = read_commands_;
  counters.write_commands = write_commands_;
  auto up = std::chrono::steady_clock::now() - created_;
  counters.power_on_minutes =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(up).count());
  counters.media_errors = media_errors_;
  counters.error_log_entries = error_count_;
  return NvmeSmartLog(identity_, counters);
}

std::vector<uint8_t> HealthLog::Errors() const {
  // Slots without an error stay zero, including their count.
  std::vector<uint8_t> page(kErrorEntries * 64);
  size_t at = 0;
  for (const ErrorEntry& e : errors_) {
    Put(page, at + 0, e.count);
    Put(page, at + 8, e.sq_id);
    Put(page, at + 10, e.cid);
    // Bit 0 is the phase tag's place, so the status moves up one bit: 0x0281 becomes 0x0502.
    Put<uint16_t>(page, at + 12, static_cast<uint16_t>(e.status << 1));
    Put<uint16_t>(page, at + 14, 0xFFFF);  // parameter error location unknown
    Put(page, at + 16, e.lba);
    Put(page, at + 24, e.nsid);
    at += 64;
  }
  return page;
}

std::vector<uint8_t> HealthLog::FirmwareSlots() const {
  std::vector<uint8_t> page(512);
  page[0] = 1;  // slot 1 active
  const std::string& firmware = identity_.firmware;
  std::memcpy(&page[8], firmware.data(), firmware.size() < 8 ? firmware.size() : 8);
  // A name shorter than 8 characters is filled up with blanks; a longer one was cut by the copy.
  for (size_t i = firmware.size(); i < 8; ++i) page[8 + i] = ' ';
  return page;
}

}  // namespace sim
