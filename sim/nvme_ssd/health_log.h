// What the controller counts for its log pages: the SMART / health
// information, the error information entries of failed commands and the
// firmware slot information.

#ifndef TOLVA_SIM_NVME_SSD_HEALTH_LOG_H_
#define TOLVA_SIM_NVME_SSD_HEALTH_LOG_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/nvme_ssd/nvme_ssd_config.h"

namespace sim {

class HealthLog {
 public:
  static constexpr size_t kErrorEntries = 64;  // identify ELPE + 1

  explicit HealthLog(const NvmeSsdConfig& config);

  void CountRead(uint64_t bytes) { ++read_commands_, bytes_read_ += bytes; }
  void CountWrite(uint64_t bytes) { ++write_commands_, bytes_written_ += bytes; }
  void CountMediaError() { ++media_errors_; }
  // A command that completed with an error status.
  void RecordError(uint16_t sq_id, uint16_t cid, uint16_t status, uint64_t lba, uint32_t nsid);

  // Log page images; a reader beyond their end gets zeros.
  std::vector<uint8_t> Smart() const;
  std::vector<uint8_t> Errors() const;
  std::vector<uint8_t> FirmwareSlots() const;

 private:
  struct ErrorEntry {
    uint64_t count;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;
    uint64_t lba;
    uint32_t nsid;
  };

  const NvmeIdentity identity_;  // the SMART page's fixed values, the firmware
  const std::chrono::steady_clock::time_point created_;
  uint64_t read_commands_ = 0;
  uint64_t write_commands_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t bytes_written_ = 0;
  uint64_t media_errors_ = 0;
  uint64_t error_count_ = 0;
  std::deque<ErrorEntry> errors_;  // newest first
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_HEALTH_LOG_H_
