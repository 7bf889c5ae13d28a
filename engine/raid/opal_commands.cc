/*
 * Builds the commands that open a session on a self-encrypting drive, set the locks of its global
 * range and close the session, and parses the replies. A command is first built into a payload,
 * then Serialize wraps that payload in the nested packet headers with big-endian lengths and
 * session numbers. Replies go through Load, which cuts the buffer to its stated length, before the
 * token lists behind the headers are parsed. The number found by SessionNumber is what later
 * commands need as their drive-side session.
 */
#include "engine/raid/opal_commands.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace tolva {
namespace {

// Writes the most significant byte first: 0x1234 in two bytes becomes 12 34. Bits above `size`
// bytes are dropped.
void PutBe(uint8_t* at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

// The casts matter because a byte is promoted to signed int, where shifting a value of 0x80 or
// more by 24 would reach the sign bit. The caller must provide four bytes.
uint32_t LoadBe32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Names of the session start and the locking range columns.
constexpr uint8_t kNameHostChallenge = 0;
constexpr uint8_t kNameHostSigningAuthority = 3;
constexpr uint8_t kNameValues = 1;
constexpr uint8_t kNameReadLocked = 7;
constexpr uint8_t kNameWriteLocked = 8;
constexpr uint32_t kNoKey = 0xFFFFFFFF;

std::unique_ptr<COpalData> Named(uint8_t name, const COpalData& value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom::Tiny(name), value);
}

}  // namespace

COpalCommand::COpalCommand(uint16_t com_id, uint32_t host_session, uint32_t tper_session,
                           uint32_t uid_key, uint32_t method_key)
    : com_id_(com_id),
      host_session_(host_session),
      tper_session_(tper_session),
      uid_key_(uid_key),
      method_key_(method_key) {}

// Clears the payload first so that building the same command object twice does not pile up
// arguments.
void COpalCommand::BeginCall() {
  payload_.Clear();
  payload_.invoking_uid() = COpalDataAtom(LookupOpalUid(uid_key_));
  payload_.method_uid() = COpalDataAtom(LookupOpalMethod(method_key_));
}

size_t COpalCommand::EncodeBody(uint8_t* buffer, size_t capacity) const {
  return payload_.Encode(buffer, capacity);
}

size_t COpalCommand::WritePadding(uint8_t* buffer) const {
  std::memset(buffer, 0, padding_);
  return padding_;
}

// Returns the number of bytes written, or 0 when the buffer is null or too small. The headers are
// filled from BodySize before the body is encoded, so BodySize must equal what EncodeBody writes.
size_t COpalCommand::Serialize(uint8_t* buffer, size_t capacity) {
  const size_t body = BodySize();
  // Adds the 12-byte subpacket header and rounds up to a multiple of four. A 50-byte body gives 65
  // / 4 * 4 = 64, leaving 2 bytes of padding.
  const size_t packet_length = (body + 15) / 4 * 4;
  padding_ = packet_length - kSubPacketHeader - body;
  const size_t total = packet_length + kComPacketHeader + kPacketHeader;
  if (buffer == nullptr || total > capacity) return 0;
  std::memset(buffer, 0, kOpalHeaders);
  PutBe(buffer + 4, com_id_, 2);
  // Each outer length covers the headers nested inside it, but not its own.
  PutBe(buffer + 16, packet_length + kPacketHeader, 4);
  PutBe(buffer + 20, tper_session_, 4);
  PutBe(buffer + 24, host_session_, 4);
  PutBe(buffer + 40, packet_length, 4);
  // The innermost length counts the body without its padding, unlike the two outer lengths.
  PutBe(buffer + 52, body, 4);
  size_t at = kOpalHeaders;
  at += EncodeBody(buffer + at, capacity - at);
  at += WritePadding(buffer + at);
  return at;
}

CCmdStartSession::CCmdStartSession(uint16_t com_id)
    : COpalCommand(com_id, 0, 0, kUidSmuid, kMethodStartSession) {}

// The first three arguments go by position, so their order is fixed; the challenge and authority
// that follow carry names, which lets the challenge be left out. A null or empty credential opens
// the session without one. When key derivation fails or no hash is given, the payload is cleared
// so no half-built command remains.
bool CCmdStartSession::Build(uint32_t host_session, uint32_t sp_key, uint32_t authority_key,
                             bool write, const char* credential, COpalPwdHash* hash) {
  BeginCall();
  COpalList& args = payload_.arguments();
  args.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::U32(host_session)));
  args.Append(std::make_unique<COpalDataAtom>(LookupOpalUid(sp_key)));
  args.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Tiny(write ? 1 : 0)));
  if (credential != nullptr && credential[0] != '\0') {
    uint8_t challenge[kOpalPwdKeySize] = {};
    const uint8_t salt[kOpalPwdSaltSize] = {};
    int rc = hash == nullptr
                 ? -1
                 : hash->DeriveKeyBuffer(reinterpret_cast<const uint8_t*>(credential),
                                         std::strlen(credential), kOpalPwdIterations, salt,
                                         sizeof(salt), challenge, sizeof(challenge));
    if (rc != 0) {
      // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
      // optimized away.
      OPENSSL_cleanse(challenge, sizeof(challenge));
      payload_.Clear();
      return false;
    }
    args.Append(Named(kNameHostChallenge, COpalDataAtom(std::span<const uint8_t>(challenge))));
    OPENSSL_cleanse(challenge, sizeof(challenge));
  }
  args.Append(Named(kNameHostSigningAuthority, COpalDataAtom(LookupOpalUid(authority_key))));
  return true;
}

CLockGlobalRange::CLockGlobalRange(uint32_t host_session, uint32_t tper_session, uint16_t com_id)
    : COpalCommand(com_id, host_session, tper_session, kUidLockingGlobalRange, kMethodSet) {}

// Wraps both columns in one named list, so read and write locking change in a single call.
// Unlocking passes false twice, which sends 7 = 0 and 8 = 0.
void CLockGlobalRange::Build(bool read_locked, bool write_locked) {
  BeginCall();
  COpalList values;
  values.Append(Named(kNameReadLocked, COpalDataAtom::Tiny(read_locked ? 1 : 0)));
  values.Append(Named(kNameWriteLocked, COpalDataAtom::Tiny(write_locked ? 1 : 0)));
  payload_.arguments().Append(Named(kNameValues, values));
}

CCmdEndSession::CCmdEndSession(uint32_t host_session, uint32_t tper_session, uint16_t com_id)
    : COpalCommand(com_id, host_session, tper_session, kNoKey, kNoKey) {}

// Replaces the usual method call with a single token, which is why this command has no invoking or
// method key and never calls BeginCall.
size_t CCmdEndSession::EncodeBody(uint8_t* buffer, size_t capacity) const {
  if (capacity < 1) return 0;
  buffer[0] = kEndOfSession;
  return 1;
}

// Receive buffers are often larger than the reply, so bytes past the stated length are dropped: a
// stated 100 in a 512-byte buffer keeps 120 with the 20-byte header. The sum is 64-bit, so a huge
// length cannot wrap, and it is capped at what was received.
size_t COpalResponse::Load(std::span<const uint8_t> received) {
  uint64_t total = received.size();
  if (received.size() >= kComPacketHeader)
    total = std::min<uint64_t>(kComPacketHeader + uint64_t{LoadBe32(received.data() + 16)},
                               received.size());
  bytes_.assign(received.begin(), received.begin() + static_cast<size_t>(total));
  return kOpalHeaders;
}

// A reply with headers alone gives an empty span, which the constructors below take as nothing to
// parse.
std::span<const uint8_t> COpalResponse::payload() const {
  if (bytes_.size() <= kOpalHeaders) return {};
  return std::span<const uint8_t>(bytes_).subspan(kOpalHeaders);
}

COpalSessionResp::COpalSessionResp(std::span<const uint8_t> received) {
  Load(received);
  std::span<const uint8_t> data = payload();
  if (!data.empty()) call_.Parse(data.data(), data.size());
}

// The reply carries both session numbers, and the one that differs from the host's is the drive's:
// with host 1, arguments 1 and 4096 give 4096. If none differs the result is 0, and an argument
// that is not an integer gives no value.
std::optional<uint32_t> COpalSessionResp::SessionNumber(uint32_t host_session) const {
  uint32_t number = 0;
  COpalList arguments(call_.arguments());
  for (const auto& element : arguments.elements()) {
    std::optional<uint32_t> value = OpalIntegerValue(*element);
    if (!value) return std::nullopt;
    if (*value != host_session) number = *value;
  }
  return number;
}

COpalMethodResp::COpalMethodResp(std::span<const uint8_t> received) {
  Load(received);
  std::span<const uint8_t> data = payload();
  if (data.empty()) return;
  size_t at = results_.Parse(data.data(), data.size());
  // The status list counts only behind the end-of-data token. Without that token the results are
  // discarded too, so a truncated reply is not mistaken for a complete one.
  if (at < data.size() && data[at] == kEndOfData) {
    ++at;
    if (at < data.size()) status_.Parse(data.data() + at, data.size() - at);
  } else {
    results_.Clear();
  }
}

}  // namespace tolva
