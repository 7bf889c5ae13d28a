// Tests: what the engine sent the virtual NVMe controller driver through its
// service request, as the simulated kernel recorded it.

#ifndef TOLVA_ENGINE_PLATFORM_SERVICE_REQUEST_TEST_UTIL_H_
#define TOLVA_ENGINE_PLATFORM_SERVICE_REQUEST_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/vnvme/virt_nvme.h"
#include "sim/wdk/kernel.h"

namespace service_request_test {

// The payload of the last service request of `code` the driver received; empty when none.
inline std::vector<uint8_t> LastPayload(uint32_t code) {
  std::vector<uint8_t> last;
  for (const auto& r : sim::Kernel::Instance().ControlRequests()) {
    if (r.control_code != vnvme::kServiceIrp || r.input.size() < 16) continue;
    uint32_t sub, length;
    std::memcpy(&sub, r.input.data() + 4, 4);
    std::memcpy(&length, r.input.data() + 8, 4);
    if (sub == code) last.assign(r.input.begin() + 12, r.input.begin() + 12 + length);
  }
  return last;
}

}  // namespace service_request_test

#endif  // TOLVA_ENGINE_PLATFORM_SERVICE_REQUEST_TEST_UTIL_H_
