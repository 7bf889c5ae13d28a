// The transport of TCG storage traffic: security-protocol transfers for the
// NVMe, SCSI and ATA buses, each carried as one request of the engine's
// kernel channel. The transport shares the channel's handle and never closes
// it.

#ifndef TOLVA_ENGINE_RAID_OPAL_TRANSPORT_H_
#define TOLVA_ENGINE_RAID_OPAL_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/platform/kernel_channel.h"

namespace tolva {

// Windows error of a transport whose handle cannot be used.
inline constexpr uint32_t kOpalNotConnected = 1167;
// Windows error of a send without its data.
inline constexpr uint32_t kOpalInvalidParameter = 87;

// Pass-through control codes.
inline constexpr uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
inline constexpr uint32_t IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;

// True when `handle` holds an object whose native handle is neither null nor
// all bits set.
bool IsHandleValid(const std::shared_ptr<TolvaHandle>& handle);

// The OpalSecurityRequest of an NVMe security send (`data` of `length`
// bytes) or, with no data, of a receive: little-endian drive id, protocol, a
// zero byte, ComID at 6-7, the send length at 8, the data and 4 zero bytes.
std::vector<uint8_t> BuildOpalSecurityRequest(uint32_t drive_id, uint8_t protocol, uint16_t com_id,
                                              const void* data, uint32_t length);

// The 256-byte SCSI_PASS_THROUGH_DIRECT request of a SECURITY PROTOCOL OUT
// (`out`) or IN over `buffer`.
std::vector<uint8_t> BuildScsiSecurityRecord(bool out, void* buffer, uint32_t length,
                                             uint8_t protocol, uint16_t com_id);

// The 48-byte ATA_PASS_THROUGH_DIRECT request of a TRUSTED SEND (`out`) or
// RECEIVE over `buffer`.
std::vector<uint8_t> BuildAtaTrustedRecord(bool out, void* buffer, uint32_t length,
                                           uint8_t protocol, uint16_t com_id);

// Abstract transport. Every transfer returns 0, kOpalNotConnected when the
// transport or its handle is unusable at the time of the call, or the
// Windows error that the channel reported.
class COpalInvoker {
 public:
  explicit COpalInvoker(std::shared_ptr<TolvaHandle> handle) : handle_(std::move(handle)) {}
  virtual ~COpalInvoker() = default;
  COpalInvoker(const COpalInvoker&) = delete;
  COpalInvoker& operator=(const COpalInvoker&) = delete;

  // Marks the transport usable when its handle is valid; always 0.
  virtual uint32_t Open();
  // Leaves the handle open for its other owners.
  virtual void Close() {}
  virtual uint32_t AtaTrustedReceive(void* buffer, uint32_t length, uint8_t protocol,
                                     uint16_t com_id) = 0;
  virtual uint32_t ScsiSecurityProtocolOut(void* buffer, uint32_t length, uint8_t protocol,
                                           uint16_t com_id) = 0;
  virtual uint32_t NvmeSecuritySend(uint32_t drive_id, const void* buffer, uint32_t length,
                                    uint8_t protocol, uint16_t com_id) = 0;
  virtual uint32_t AtaTrustedSend(void* buffer, uint32_t length, uint8_t protocol,
                                  uint16_t com_id) = 0;
  virtual uint32_t ScsiSecurityProtocolIn(void* buffer, uint32_t length, uint8_t protocol,
                                          uint16_t com_id) = 0;
  virtual uint32_t NvmeSecurityReceive(uint32_t drive_id, void* buffer, uint32_t length,
                                       uint8_t protocol, uint16_t com_id) = 0;

 protected:
  std::shared_ptr<TolvaHandle> handle_;
  bool usable_ = false;
};

// The transport over the kernel channel.
class COpalWinInvoker : public COpalInvoker {
 public:
  explicit COpalWinInvoker(std::shared_ptr<TolvaHandle> handle);

  uint32_t AtaTrustedReceive(void* buffer, uint32_t length, uint8_t protocol,
                             uint16_t com_id) override;
  uint32_t ScsiSecurityProtocolOut(void* buffer, uint32_t length, uint8_t protocol,
                                   uint16_t com_id) override;
  uint32_t NvmeSecuritySend(uint32_t drive_id, const void* buffer, uint32_t length,
                            uint8_t protocol, uint16_t com_id) override;
  uint32_t AtaTrustedSend(void* buffer, uint32_t length, uint8_t protocol,
                          uint16_t com_id) override;
  uint32_t ScsiSecurityProtocolIn(void* buffer, uint32_t length, uint8_t protocol,
                                  uint16_t com_id) override;
  uint32_t NvmeSecurityReceive(uint32_t drive_id, void* buffer, uint32_t length, uint8_t protocol,
                               uint16_t com_id) override;

 private:
  // Sends `record` under `code`, with the record as its own output.
  uint32_t PassThrough(uint32_t code, std::vector<uint8_t>* record);
  // One channel request; 0 or the reported error.
  uint32_t Request(uint32_t code, const std::vector<uint8_t>& input, void* output,
                   uint32_t output_size);
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_OPAL_TRANSPORT_H_
