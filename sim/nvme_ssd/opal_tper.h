// A TCG Opal 2 TPer behind the SSD's Security Send and Security Receive
// (protocol 1): Level 0 Discovery on ComID 0x0001, and on the Base ComID one
// session at a time with the Locking SP, authenticated as Admin1, in which
// the global range's ReadLocked and WriteLocked are set. While the global
// range is locked the SSD refuses reads or writes of its namespace.
//
// Each answer is the ComPacket fetched by the next Security Receive on the
// ComID; a receive with nothing pending gets an empty ComPacket.

#ifndef TOLVA_SIM_NVME_SSD_OPAL_TPER_H_
#define TOLVA_SIM_NVME_SSD_OPAL_TPER_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/nvme_ssd/opal_config.h"
#include "sim/nvme_ssd/security_handler.h"

namespace sim {

struct OpalToken;

// TCG method status codes the TPer answers.
inline constexpr uint8_t kOpalSuccess = 0x00;
inline constexpr uint8_t kOpalNotAuthorized = 0x01;
inline constexpr uint8_t kOpalSpBusy = 0x03;
inline constexpr uint8_t kOpalInvalidParameter = 0x0C;
inline constexpr uint8_t kOpalAuthorityLockedOut = 0x12;

class OpalTper : public SecurityHandler {
 public:
  // `keep` receives the state after each change of the locking range or the
  // try count; `log` one line per transfer. Either may be empty. With
  // lock_on_reset the global range starts locked.
  using Keep = std::function<void(const OpalConfig&)>;
  using Log = std::function<void(const std::string&)>;
  OpalTper(OpalConfig config, Keep keep, Log log);

  uint16_t Send(uint8_t protocol, uint16_t specific, uint32_t nsid,
                std::span<const uint8_t> data) override;
  uint16_t Receive(uint8_t protocol, uint16_t specific, uint32_t nsid,
                   std::span<uint8_t> data) override;
  bool Denies(bool write) const override;

  OpalConfig config() const;

 private:
  struct Session {
    uint32_t tper_number;
    uint32_t host_number;
    bool write;
    bool admin;  // authenticated as Admin1
  };

  void Discovery(std::span<uint8_t> data) const;
  // The answer payload of one method call, or none when nothing is answered.
  std::optional<std::vector<uint8_t>> Call(std::span<const uint8_t> payload, uint32_t tsn,
                                           uint32_t hsn, std::string* what);
  std::vector<uint8_t> StartSession(const OpalToken& arguments, std::string* what);
  std::vector<uint8_t> SetGlobalRange(const OpalToken& arguments, std::string* what);
  std::vector<uint8_t> ComPacket(const std::vector<uint8_t>& payload, uint32_t tsn,
                                 uint32_t hsn) const;
  const OpalAnswer* Forced(const std::string& method) const;
  void Note(const std::string& line) const;

  mutable std::mutex mu_;
  OpalConfig config_;
  Keep keep_;
  Log log_;
  std::optional<Session> session_;
  uint32_t next_tper_number_ = 0x1001;
  std::vector<uint8_t> pending_;  // the next answer on the Base ComID
};

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_OPAL_TPER_H_
