// The Opal state of one simulated SSD, kept as the "opal" object of its
// "nvme" entry in machine.json. An entry without it is no Opal drive. Keys
// (all optional):
//
//   "base_comid"        Base ComID of the Opal SSC V2.00 feature (0x07FE)
//   "features"          the Level 0 descriptors in order, from "tper",
//                       "locking", "geometry", "enterprise", "opal1", "opal2"
//                       (default tper, locking, opal2); the Enterprise and
//                       Opal V1 descriptors carry "enterprise_comid" and
//                       "opal1_comid", on which the drive opens no session
//   "locking_enabled"   the Locking feature's LockingEnabled bit (true)
//   "read_locked", "write_locked"
//                       the global range's state; the Locked bit is either
//   "lock_on_reset"     the global range locks whenever the SSD is opened,
//                       as at power-on (true)
//   "admin1_key"        64 hex digits: the 32 bytes a host's HostChallenge
//                       must hold for Admin1, that is the PBKDF2 of the
//                       credential (the clear text is never stored)
//   "try_limit", "tries"
//                       wrong credentials allowed (0: any number) and counted
//                       so far; at the limit Admin1 is locked out
//   "answers"           test answers by method ("Discovery", "StartSession",
//                       "Set", "EndSession"): {"status": N} answers that TCG
//                       status and changes nothing (Discovery: fails the
//                       Security Receive with NVMe status field N; EndSession
//                       takes none), {"hex": "F8..."} answers those bytes as
//                       the payload (Discovery: as the whole answer), {"cut":
//                       N} (Discovery only) zeroes all bytes from offset N on

#ifndef TOLVA_SIM_NVME_SSD_OPAL_CONFIG_H_
#define TOLVA_SIM_NVME_SSD_OPAL_CONFIG_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct OpalAnswer {
  std::optional<uint8_t> status;
  std::optional<std::vector<uint8_t>> payload;
  std::optional<uint32_t> cut;
};

struct OpalConfig {
  uint16_t base_comid = 0x07FE;
  uint16_t enterprise_comid = 0x0FFE;
  uint16_t opal1_comid = 0x0BFE;
  std::vector<std::string> features = {"tper", "locking", "opal2"};
  bool locking_enabled = true;
  bool read_locked = false;
  bool write_locked = false;
  bool lock_on_reset = true;
  std::array<uint8_t, 32> admin1_key{};
  uint32_t try_limit = 0;
  uint32_t tries = 0;
  std::map<std::string, OpalAnswer> answers;

  bool locked() const { return read_locked || write_locked; }
};

// Reads an "opal" object; throws std::invalid_argument for values the model
// cannot serve.
OpalConfig OpalConfigFromJson(const nlohmann::json& opal);

// The PBKDF2-HMAC-SHA1 of a credential as a TCG host sends it: 75,000
// iterations, 20 zero bytes of salt, 32 bytes.
std::array<uint8_t, 32> DeriveOpalKey(const std::string& credential);

std::string HexText(const uint8_t* bytes, size_t size);

}  // namespace sim

#endif  // TOLVA_SIM_NVME_SSD_OPAL_CONFIG_H_
