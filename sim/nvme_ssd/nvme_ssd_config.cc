#include "sim/nvme_ssd/nvme_ssd_config.h"

#include <cstdio>
#include <stdexcept>

#include "sim/machine/nvme_layout.h"

namespace sim {
namespace {

// "1.4" or "1.4.0" to the VS register's form.
uint32_t ParseVersion(const std::string& text) {
  unsigned major = 0, minor = 0, tertiary = 0;
  int n = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &tertiary);
  if (n < 2 || major == 0 || major > 0xFFFF || minor > 0xFF || tertiary > 0xFF)
    throw std::invalid_argument("NVMe version \"" + text + "\" is not major.minor[.tertiary]");
  return major << 16 | minor << 8 | tertiary;
}

void Fail(const NvmeSsdConfig& c, const std::string& what) {
  std::string who = c.instance_id.empty() ? c.serial : c.instance_id;
  throw std::invalid_argument("NVMe SSD " + who + ": " + what);
}

}  // namespace

NvmeSsdConfig NvmeSsdConfigFromJson(const nlohmann::json& entry,
                                    const std::filesystem::path& folder) {
  NvmeSsdConfig c;
  c.instance_id = entry.value("device", c.instance_id);
  c.model = entry.value("model", c.model);
  c.serial = entry.value("serial", c.serial);
  c.firmware = entry.value("firmware", c.firmware);
  c.nqn = entry.value("nqn", c.nqn);
  c.capacity_bytes = entry.value("capacity_bytes", c.capacity_bytes);
  c.lba_shift = entry.value("lba_shift", c.lba_shift);
  std::string backing = entry.value("backing", std::string());
  if (!backing.empty()) c.backing = folder / backing;
  if (entry.contains("version")) c.version = ParseVersion(entry.at("version").get<std::string>());
  c.mdts = entry.value("mdts", c.mdts);
  c.max_queue_entries = entry.value("max_queue_entries", c.max_queue_entries);
  c.max_io_queues = entry.value("max_io_queues", c.max_io_queues);
  c.doorbell_stride = entry.value("doorbell_stride", c.doorbell_stride);
  c.ready_timeout_ms = entry.value("ready_timeout_ms", c.ready_timeout_ms);
  c.volatile_write_cache = entry.value("volatile_write_cache", c.volatile_write_cache);
  c.security = entry.value("security", c.security);
  c.dmrl = entry.value("dmrl", c.dmrl);
  c.dmrsl = entry.value("dmrsl", c.dmrsl);
  c.numa_node = entry.value("numa_node", c.numa_node);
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
  uint64_t doorbells = (c.max_io_queues + 1ull) * 2 * (4ull << c.doorbell_stride);
  if (0x1000 + doorbells > kMsixTableOffset)
    Fail(c, "the doorbells of max_io_queues queues at this stride do not fit in BAR0");
  if (c.mdts > 16) Fail(c, "mdts must be 0 to 16");
  if (c.ready_timeout_ms > 255 * 500) Fail(c, "ready_timeout_ms above 127500");
  if (c.serial.size() > 20 || c.model.size() > 40 || c.firmware.size() > 8)
    Fail(c, "serial, model or firmware longer than its identify field");
  if (c.nqn.size() > 223) Fail(c, "nqn longer than 223 characters");
}

}  // namespace sim
