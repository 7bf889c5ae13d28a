/*
 * Turns one machine.json entry into the configuration of a simulated SSD and refuses values
 * outside the model's limits. Reading fills the identity first, then the backing path, the limits
 * and the optional Opal part, and ends in the same validation that a caller can run on a
 * configuration built by hand. The range checks name the drive in their message.
 */
#include "sim/nvme_ssd/nvme_ssd_config.h"

#include <stdexcept>

#include "sim/machine/nvme_layout.h"

namespace sim {
namespace {

void Fail(const NvmeSsdConfig& c, const std::string& what) {
  std::string who = c.instance_id.empty() ? c.serial : c.instance_id;
  throw std::invalid_argument("NVMe SSD " + who + ": " + what);
}

}  // namespace

NvmeSsdConfig NvmeSsdConfigFromJson(const nlohmann::json& entry,
                                    const std::filesystem::path& folder) {
  NvmeSsdConfig c;
  // Read before anything that can fail, so that Fail names the device; with no device it falls
  // back to the serial.
  c.instance_id = entry.value("device", c.instance_id);
  try {
    ReadNvmeIdentity(entry, &c);
  } catch (const std::invalid_argument& e) {
    Fail(c, e.what());
  }
  std::string backing = entry.value("backing", std::string());
  if (!backing.empty()) c.backing = folder / backing;
  c.max_queue_entries = entry.value("max_queue_entries", c.max_queue_entries);
  c.max_io_queues = entry.value("max_io_queues", c.max_io_queues);
  c.doorbell_stride = entry.value("doorbell_stride", c.doorbell_stride);
  c.ready_timeout_ms = entry.value("ready_timeout_ms", c.ready_timeout_ms);
  c.numa_node = entry.value("numa_node", c.numa_node);
  if (entry.contains("opal")) {
    try {
      c.opal = OpalConfigFromJson(entry["opal"]);
    } catch (const std::exception& e) {
      Fail(c, e.what());
    }
  }
  ValidateNvmeSsdConfig(c);
  return c;
}

void ValidateNvmeSsdConfig(const NvmeSsdConfig& c) {
  if (c.lba_shift != 9 && c.lba_shift != 12) Fail(c, "lba_shift must be 9 or 12");
  if (c.capacity_bytes < c.block_size()) Fail(c, "capacity below one block");
  if (c.max_queue_entries < 2 || c.max_queue_entries > 65536)
    Fail(c, "max_queue_entries must be 2 to 65536");
  if (c.max_io_queues < 1) Fail(c, "max_io_queues must be at least 1");
  if (c.doorbell_stride > 15) Fail(c, "doorbell_stride must be 0 to 15");
  // The extra pair is the admin queue's, and a pair has two doorbells: 128 queues at stride 0 take
  // 129 * 2 * 4 = 1032 bytes from 0x1000 up.
  uint64_t doorbells = (c.max_io_queues + 1ull) * 2 * (4ull << c.doorbell_stride);
  if (0x1000 + doorbells > kMsixTableOffset)
    Fail(c, "the doorbells of max_io_queues queues at this stride do not fit in BAR0");
  if (c.mdts > 16) Fail(c, "mdts must be 0 to 16");
  // CAP.TO has eight bits, so 255 units is its largest value.
  if (c.ready_timeout_ms > 255 * 500) Fail(c, "ready_timeout_ms above 127500");
  if (c.serial.size() > 20 || c.model.size() > 40 || c.firmware.size() > 8)
    Fail(c, "serial, model or firmware longer than its identify field");
  if (c.nqn.size() > 223) Fail(c, "nqn longer than 223 characters");
}

}  // namespace sim
