/*
 * Send replaces the bytes kept for a (protocol, specific) pair and Receive copies them back; nsid
 * plays no part, so all namespaces share one store.
 */
#include "sim/nvme_ssd/security_handler.h"

#include <algorithm>

namespace sim {

uint16_t StoringSecurityHandler::Send(uint8_t protocol, uint16_t specific, uint32_t nsid,
                                      std::span<const uint8_t> data) {
  stored_[{protocol, specific}].assign(data.begin(), data.end());
  return 0;
}

uint16_t StoringSecurityHandler::Receive(uint8_t protocol, uint16_t specific, uint32_t nsid,
                                         std::span<uint8_t> data) {
  auto it = stored_.find({protocol, specific});
  if (it != stored_.end()) {
    // The shorter length wins, so 512 stored bytes fill just the start of a 4096-byte buffer.
    std::copy_n(it->second.begin(), std::min(it->second.size(), data.size()), data.begin());
  }
  return 0;
}

}  // namespace sim
