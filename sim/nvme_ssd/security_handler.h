// Security Send and Security Receive of the SSD go to a handler, so that a
// self-encrypting-drive model can answer them. The default handler keeps the
// bytes last sent for each (protocol, protocol-specific) pair and returns them.

#ifndef TOLVA_SIM_NVME_SSD_SECURITY_HANDLER_H_
#define TOLVA_SIM_NVME_SSD_SECURITY_HANDLER_H_

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace sim {

class SecurityHandler {
 public:
  virtual ~SecurityHandler() = default;
  // Each returns the NVMe status field of the completion (0 for success; see
  // NvmeStatus in nvme_defs.h). `data` is the transfer, already copied from
  // the host for a send; a receive fills it (it is zeroed beforehand).
  virtual uint16_t Send(uint8_t protocol, uint16_t specific, uint32_t nsid,
                        std::span<const uint8_t> data) = 0;
  virtual uint16_t Receive(uint8_t protocol, uint16_t specific, uint32_t nsid,
                           std::span<uint8_t> data) = 0;
  // True while reads (or writes) of the namespace are refused, as a locked
  // self-encrypting drive refuses them.
  virtual bool Denies(bool write) const { return false; }
};

// Stores what is sent; a receive returns the stored bytes (zeros past them).
class StoringSecurityHandler : public SecurityHandler {
 public:
  uint16_t Send(uint8_t protocol, uint16_t specific, uint32_t nsid,
                std::span<const uint8_t> data) override;
  uint16_t Receive(uint8_t protocol, uint16_t specific, uint32_t nsid,
                   std::span<uint8_t> data) override;

 private:
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> stored_;
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_SECURITY_HANDLER_H_
