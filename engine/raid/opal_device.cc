/*
 * Reads a drive's security features through level 0 discovery and unlocks its global range within
 * one session. Discovery0 fills the feature arrays and highest_ssc_, and IsLocked, GetBaseComID
 * and the session methods work from them, so it has to run first. Each later exchange shares
 * buffer_: a command is serialized into it and sent, then the answer takes its place. Transport
 * errors come back as return values, while the drive's own verdict is kept in last_method_status_.
 */
#include "engine/raid/opal_device.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/raid/opal_commands.h"
#include "engine/raid/opal_tokens.h"

namespace tolva {
namespace {

constexpr uint8_t kTcgProtocol = 1;
constexpr size_t kLevel0Header = 48;

constexpr uint16_t kFeatureLocking = 0x0002;
constexpr uint16_t kFeatureEnterprise = 0x0100;
constexpr uint16_t kFeatureOpalV1 = 0x0200;
constexpr uint16_t kFeatureOpalV2 = 0x0203;

uint16_t Be16(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t Be32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

template <size_t N>
void CopyKept(std::array<uint8_t, N>* kept, std::span<const uint8_t> descriptor) {
  // The four header bytes are skipped. A body shorter than the array leaves zeros behind it and a
  // longer one is cut, so a 16-byte V1 body would keep its first 4 bytes.
  kept->fill(0);
  std::span<const uint8_t> body = descriptor.subspan(4);
  std::copy_n(body.begin(), std::min(N, body.size()), kept->begin());
}

}  // namespace

CTolvaOpalDevice::CTolvaOpalDevice(std::shared_ptr<TolvaHandle> channel, uint32_t drive_id)
    : CTolvaOpalDevice(std::make_unique<COpalWinInvoker>(std::move(channel)),
                       std::make_unique<COpalPwdHash_Win32>(), drive_id) {}

CTolvaOpalDevice::CTolvaOpalDevice(std::unique_ptr<COpalInvoker> transport,
                                   std::unique_ptr<COpalPwdHash> hash, uint32_t drive_id)
    : transport_(std::move(transport)),
      hash_(std::move(hash)),
      drive_id_(drive_id),
      last_method_status_(kOpalStatusFail) {}

void CTolvaOpalDevice::KeepFeature(uint16_t code, std::span<const uint8_t> descriptor) {
  switch (code) {
    case kFeatureLocking:
      CopyKept(&locking_, descriptor);
      break;
    case kFeatureEnterprise:
      CopyKept(&enterprise_, descriptor);
      break;
    case kFeatureOpalV1:
      CopyKept(&opal_v1_, descriptor);
      break;
    case kFeatureOpalV2:
      CopyKept(&opal_v2_, descriptor);
      break;
    default:
      return;  // TPer, geometry and the other features are not read later
  }
  // Locking is not an SSC and must not compete here. Taking the maximum makes the descriptor order
  // irrelevant: 0x0203 wins over 0x0200 whichever comes first.
  if (code != kFeatureLocking) highest_ssc_ = std::max(highest_ssc_, code);
}

uint32_t CTolvaOpalDevice::Discovery0() {
  std::vector<uint8_t> data(kOpalDiscoverySize, 0);
  uint32_t rc = transport_->NvmeSecurityReceive(drive_id_, data.data(), kOpalDiscoverySize,
                                                kTcgProtocol, kOpalDiscoveryComId);
  if (rc != 0) return rc;
  const uint64_t length = Be32(data.data());
  size_t at = kLevel0Header;
  // A descriptor is taken only when its header and body lie in the buffer.
  while (at + 4 <= data.size() && at < length && data[at + 3] != 0) {
    const size_t size = 4 + size_t{data[at + 3]};
    if (at + size > data.size()) break;
    KeepFeature(Be16(data.data() + at), std::span<const uint8_t>(data).subspan(at, size));
    at += size;
  }
  return 0;
}

uint16_t CTolvaOpalDevice::GetBaseComID() const {
  // Each SSC body begins with its base ComID in big-endian order, so the bytes 07 FE give 0x07FE.
  switch (highest_ssc_) {
    case kFeatureOpalV2:
      return Be16(opal_v2_.data());
    case kFeatureOpalV1:
      return Be16(opal_v1_.data());
    case kFeatureEnterprise:
      return Be16(enterprise_.data());
    default:
      return 0;
  }
}

bool CTolvaOpalDevice::IsLocked() const {
  if (highest_ssc_ != kFeatureEnterprise && highest_ssc_ != kFeatureOpalV1 &&
      highest_ssc_ != kFeatureOpalV2)
    return false;
  // Both bits have to be set: 0x07 passes, 0x02 or 0x04 alone does not. Without a Locking
  // descriptor the array is still zero and the drive counts as not locked.
  return (locking_[0] & 0x06) == 0x06;
}

uint32_t CTolvaOpalDevice::Send(uint16_t com_id) {
  return transport_->NvmeSecuritySend(drive_id_, buffer_.data(), kOpalBufferSize, kTcgProtocol,
                                      com_id);
}

uint32_t CTolvaOpalDevice::Receive(uint16_t com_id) {
  std::this_thread::sleep_for(answer_pause_);
  // Clearing the buffer first keeps bytes of the sent command from being read as part of a short
  // answer.
  buffer_.fill(0);
  return transport_->NvmeSecurityReceive(drive_id_, buffer_.data(), kOpalBufferSize, kTcgProtocol,
                                         com_id);
}

uint32_t CTolvaOpalDevice::StartSession(uint32_t* tper_session, uint32_t host_session,
                                        uint32_t sp_key, bool write, const char* credential) {
  const uint16_t com_id = GetBaseComID();
  CCmdStartSession command(com_id);
  if (!command.Build(host_session, sp_key, kUidAdmin1, write, credential, hash_.get()))
    return kOpalInternalError;
  buffer_.fill(0);
  command.Serialize(buffer_.data(), buffer_.size());
  uint32_t rc = Send(com_id);
  buffer_.fill(0);  // the serialized challenge does not stay behind
  if (rc != 0) return rc;
  rc = Receive(com_id);
  if (rc != 0) {
    *tper_session = 0;
    return rc;
  }
  COpalSessionResp answer(buffer_);
  last_method_status_ = answer.MethodStatus();
  if (last_method_status_ == 0) {
    // An argument the engine cannot read makes the answer a refusal.
    std::optional<uint32_t> number = answer.SessionNumber(host_session);
    if (number) {
      *tper_session = *number;
    } else {
      last_method_status_ = kOpalStatusFail;
    }
  }
  // This 0 only says that both transfers worked. A caller must also check last_method_status_, as
  // UnlockGlobalRange does, before it uses the session number.
  return 0;
}

void CTolvaOpalDevice::EndSession(uint32_t host_session, uint32_t tper_session) {
  const uint16_t com_id = GetBaseComID();
  CCmdEndSession command(host_session, tper_session, com_id);
  buffer_.fill(0);
  command.Serialize(buffer_.data(), buffer_.size());
  // The answer is fetched but not parsed, so last_method_status_ still tells how the Set went.
  if (Send(com_id) == 0) Receive(com_id);
}

uint32_t CTolvaOpalDevice::UnlockGlobalRange(const char* credential) {
  uint32_t tper_session = 0;
  uint32_t rc = StartSession(&tper_session, kOpalHostSession, kUidLockingSp, true, credential);
  if (rc != 0) return rc;
  // No session was opened, so there is none to end.
  if (last_method_status_ != 0) return kOpalLogonNotGranted;

  const uint16_t com_id = GetBaseComID();
  CLockGlobalRange command(kOpalHostSession, tper_session, com_id);
  command.Build(false, false);
  buffer_.fill(0);
  command.Serialize(buffer_.data(), buffer_.size());
  rc = Send(com_id);
  if (rc == 0) rc = Receive(com_id);
  if (rc == 0) {
    COpalMethodResp answer(buffer_);
    last_method_status_ = answer.MethodStatus();
    if (last_method_status_ != 0) rc = kOpalInternalError;
  }
  // From here on a session is open, so it is ended even when the Set failed, and rc keeps the
  // first error.
  EndSession(kOpalHostSession, tper_session);
  return rc;
}

}  // namespace tolva
