// One self-encrypting NVMe drive spoken to by the TCG storage protocol: level
// 0 discovery, the locked test and the unlock of the global locking range. A
// device object lives for one operation and discovers afresh each time.

#ifndef TOLVA_ENGINE_RAID_OPAL_DEVICE_H_
#define TOLVA_ENGINE_RAID_OPAL_DEVICE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/platform/kernel_channel.h"
#include "engine/raid/opal_pwd_hash.h"
#include "engine/raid/opal_transport.h"

namespace tolva {

// Results of the unlock besides the transport's errors.
inline constexpr uint32_t kOpalLogonNotGranted = 1380;  // the session start was refused
inline constexpr uint32_t kOpalInternalError = 1359;    // the Set was refused, or no credential

inline constexpr uint16_t kOpalDiscoveryComId = 0x0001;
inline constexpr uint32_t kOpalDiscoverySize = 2048;
inline constexpr uint32_t kOpalBufferSize = 4096;
inline constexpr uint32_t kOpalHostSession = 257;

class CTolvaOpalDevice {
 public:
  // Over the kernel channel; every request names `drive_id`.
  CTolvaOpalDevice(std::shared_ptr<TolvaHandle> channel, uint32_t drive_id);
  // Over a given transport and password hash.
  CTolvaOpalDevice(std::unique_ptr<COpalInvoker> transport, std::unique_ptr<COpalPwdHash> hash,
                   uint32_t drive_id);
  virtual ~CTolvaOpalDevice() = default;
  CTolvaOpalDevice(const CTolvaOpalDevice&) = delete;
  CTolvaOpalDevice& operator=(const CTolvaOpalDevice&) = delete;

  // 0, or the transport's error (nothing stored then).
  uint32_t Discovery0();
  // From what discovery stored: an SSC feature and Locking with both
  // LockingEnabled and Locked set.
  bool IsLocked() const;
  // Base ComID of the highest SSC feature present, else 0.
  uint16_t GetBaseComID() const;
  // 0 or a transport error; kOpalInternalError when the credential could not
  // be hashed (nothing is sent then). On a parsed answer the last method
  // status is set, and for status 0 the TPer session number is written.
  uint32_t StartSession(uint32_t* tper_session, uint32_t host_session, uint32_t sp_key, bool write,
                        const char* credential);
  void EndSession(uint32_t host_session, uint32_t tper_session);
  // 0 when the global range was unlocked; kOpalLogonNotGranted when the
  // session start was refused; kOpalInternalError when the Set was refused;
  // otherwise the transport's error.
  uint32_t UnlockGlobalRange(const char* credential);
  uint32_t LastMethodStatus() const { return last_method_status_; }

  // The pause between a send and the receive of its answer.
  void set_answer_pause(std::chrono::milliseconds pause) { answer_pause_ = pause; }

 private:
  // Sends `command` (serialized into the zero-filled buffer), pauses and
  // receives the answer into the buffer.
  uint32_t Send(uint16_t com_id);
  uint32_t Receive(uint16_t com_id);
  void KeepFeature(uint16_t code, std::span<const uint8_t> descriptor);

  std::unique_ptr<COpalInvoker> transport_;
  std::unique_ptr<COpalPwdHash> hash_;
  uint32_t drive_id_;
  uint32_t last_method_status_;
  uint16_t highest_ssc_ = 0;
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 4> opal_v1_{};
  std::array<uint8_t, 16> opal_v2_{};
  std::array<uint8_t, kOpalBufferSize> buffer_{};
  std::chrono::milliseconds answer_pause_{50};
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_OPAL_DEVICE_H_
