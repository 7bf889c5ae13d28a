// TCG method calls as they go out (one ComPacket holding one Packet and one
// SubPacket) and the two kinds of answer the SED unlock reads.

#ifndef TOLVA_ENGINE_RAID_OPAL_COMMANDS_H_
#define TOLVA_ENGINE_RAID_OPAL_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/raid/opal_pwd_hash.h"
#include "engine/raid/opal_tokens.h"

namespace tolva {

// Sizes of the ComPacket, Packet and SubPacket headers.
inline constexpr size_t kComPacketHeader = 20;
inline constexpr size_t kPacketHeader = 24;
inline constexpr size_t kSubPacketHeader = 12;
inline constexpr size_t kOpalHeaders = kComPacketHeader + kPacketHeader + kSubPacketHeader;

class COpalCommand {
 public:
  COpalCommand(uint16_t com_id, uint32_t host_session, uint32_t tper_session, uint32_t uid_key,
               uint32_t method_key);
  virtual ~COpalCommand() = default;

  // Writes the headers, the body and its padding; the bytes written, or 0
  // and nothing written when the command does not fit `capacity`.
  size_t Serialize(uint8_t* buffer, size_t capacity);

  const COpalCmdPayload& payload() const { return payload_; }

 protected:
  virtual size_t EncodeBody(uint8_t* buffer, size_t capacity) const;
  // Writes the padding in zero bytes; returns its length.
  virtual size_t WritePadding(uint8_t* buffer) const;
  virtual size_t BodySize() const { return payload_.EncodedSize(); }
  // Clears the payload and names the command's invoking UID and method.
  void BeginCall();

  COpalCmdPayload payload_;
  size_t padding_ = 0;

 private:
  uint16_t com_id_;
  uint32_t host_session_;
  uint32_t tper_session_;
  uint32_t uid_key_;
  uint32_t method_key_;
};

// SMUID . StartSession, sent with TSN and HSN 0.
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t com_id);
  // Names the session's SP and authority. A non-empty credential is hashed
  // into the HostChallenge; false, with the payload left empty, when the
  // hash fails, so that no session start goes out with a partial
  // credential.
  bool Build(uint32_t host_session, uint32_t sp_key, uint32_t authority_key, bool write,
             const char* credential, COpalPwdHash* hash);
};

// Locking_GlobalRange . Set [Values [ReadLocked, WriteLocked]].
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t host_session, uint32_t tper_session, uint16_t com_id);
  void Build(bool read_locked, bool write_locked);
};

// The EndOfSession token alone.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t host_session, uint32_t tper_session, uint16_t com_id);

 protected:
  size_t EncodeBody(uint8_t* buffer, size_t capacity) const override;
  size_t WritePadding(uint8_t*) const override { return 0; }
  size_t BodySize() const override { return 1; }
};

// One received answer: the ComPacket as long as its length says, capped at
// what was received; only the first Packet and SubPacket are read.
class COpalResponse {
 public:
  virtual ~COpalResponse() = default;
  virtual uint32_t MethodStatus() const = 0;

 protected:
  // Copies the answer; returns the header length.
  size_t Load(std::span<const uint8_t> received);
  // The bytes behind the headers; empty when there are none.
  std::span<const uint8_t> payload() const;

 private:
  std::vector<uint8_t> bytes_;
};

// The session manager's answer, a SyncSession call.
class COpalSessionResp : public COpalResponse {
 public:
  explicit COpalSessionResp(std::span<const uint8_t> received);
  uint32_t MethodStatus() const override { return call_.method_status().status(); }
  // The last integer argument that differs from `host_session` (0 when
  // none); none when an argument is of an integer kind too long to read.
  std::optional<uint32_t> SessionNumber(uint32_t host_session) const;

 private:
  COpalCmdPayload call_;
};

// A method's answer: its result list, EndOfData and the status list.
class COpalMethodResp : public COpalResponse {
 public:
  explicit COpalMethodResp(std::span<const uint8_t> received);
  uint32_t MethodStatus() const override { return status_.status(); }

 private:
  COpalList results_;
  COpalMethodStatus status_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_OPAL_COMMANDS_H_
