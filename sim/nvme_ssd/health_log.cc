#include "sim/nvme_ssd/health_log.h"

#include <cstring>

namespace sim {
namespace {

template <typename T>
void Put(std::vector<uint8_t>& page, size_t at, T value) {
  std::memcpy(&page[at], &value, sizeof value);
}

// 128-bit counters of the SMART page: the low 64 bits are enough here.
void Put128(std::vector<uint8_t>& page, size_t at, uint64_t value) {
  Put(page, at, value);
}

// Data units are thousands of 512-byte units, rounded up.
uint64_t DataUnits(uint64_t bytes) {
  uint64_t units = (bytes + 511) / 512;
  return (units + 999) / 1000;
}

constexpr uint16_t kKelvinComposite = 273 + 37;

}  // namespace

HealthLog::HealthLog(const NvmeSsdConfig& config)
    : firmware_(config.firmware), created_(std::chrono::steady_clock::now()) {}

void HealthLog::RecordError(uint16_t sq_id, uint16_t cid, uint16_t status, uint64_t lba,
                            uint32_t nsid) {
  errors_.push_front({++error_count_, sq_id, cid, status, lba, nsid});
  if (errors_.size() > kErrorEntries) errors_.pop_back();
}

std::vector<uint8_t> HealthLog::Smart() const {
  std::vector<uint8_t> page(512);
  page[0] = 0;  // no critical warning
  Put<uint16_t>(page, 1, kKelvinComposite);
  page[3] = 100;  // available spare
  page[4] = 10;   // available spare threshold
  page[5] = 0;    // percentage used
  Put128(page, 32, DataUnits(bytes_read_));
  Put128(page, 48, DataUnits(bytes_written_));
  Put128(page, 64, read_commands_);
  Put128(page, 80, write_commands_);
  auto up = std::chrono::steady_clock::now() - created_;
  Put128(page, 96,
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(up).count()));
  Put128(page, 112, 1);  // power cycles
  Put128(page, 128,
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::hours>(up).count()));
  Put128(page, 160, media_errors_);
  Put128(page, 176, error_count_);
  Put<uint16_t>(page, 200, kKelvinComposite);  // temperature sensor 1
  return page;
}

std::vector<uint8_t> HealthLog::Errors() const {
  std::vector<uint8_t> page(kErrorEntries * 64);
  size_t at = 0;
  for (const ErrorEntry& e : errors_) {
    Put(page, at + 0, e.count);
    Put(page, at + 8, e.sq_id);
    Put(page, at + 10, e.cid);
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
  std::memcpy(&page[8], firmware_.data(), firmware_.size() < 8 ? firmware_.size() : 8);
  for (size_t i = firmware_.size(); i < 8; ++i) page[8 + i] = ' ';
  return page;
}

}  // namespace sim
