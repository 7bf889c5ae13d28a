/*
 * Tests the discovery and unlock of CTolvaOpalDevice without a drive. ScriptedTransport plays the
 * drive: it hands out prepared answers in the order of the receives and logs each transfer. The
 * builder functions assemble those answers byte by byte, and Fixture joins log, transport and
 * device. The tests then check the results together with the order, count and content of the
 * logged transfers.
 */
#include "engine/raid/opal_device.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/raid/opal_tokens.h"

namespace tolva {
namespace {

using Bytes = std::vector<uint8_t>;

// One transfer as the drive saw it.
struct Transfer {
  bool send;
  uint32_t drive_id;
  uint16_t com_id;
  uint32_t length;
  // Stays empty for receives.
  Bytes data;
};

// A transport that records each transfer and answers receives from a queue
// (zeros when the queue is empty); a send can be made to fail.
class ScriptedTransport : public COpalInvoker {
 public:
  ScriptedTransport(std::vector<Transfer>* log, std::deque<Bytes> answers)
      : COpalInvoker(nullptr), log_(log), answers_(std::move(answers)) {}
  uint32_t fail_send_number = 0;  // 1-based; 0 never

  uint32_t NvmeSecuritySend(uint32_t drive_id, const void* buffer, uint32_t length, uint8_t,
                            uint16_t com_id) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The bytes are copied because the device clears and reuses its buffer right after a send.
    log_->push_back({true, drive_id, com_id, length, Bytes(bytes, bytes + length)});
    // The counter is raised before the comparison, so the first send is number 1 and a setting of
    // 0 matches none. A failing send is still in the log.
    return ++sends_ == fail_send_number ? 31u : 0u;
  }
  uint32_t NvmeSecurityReceive(uint32_t drive_id, void* buffer, uint32_t length, uint8_t,
                               uint16_t com_id) override {
    log_->push_back({false, drive_id, com_id, length, {}});
    Bytes answer = answers_.empty() ? Bytes() : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    // The rest of a short answer reads as zeros, and an answer longer than the transfer is cut.
    std::fill_n(static_cast<uint8_t*>(buffer), length, 0);
    std::copy_n(answer.begin(), std::min<size_t>(answer.size(), length),
                static_cast<uint8_t*>(buffer));
    return 0;
  }
  // The device code calls only the NVMe pair; these overrides complete the interface and report an
  // error.
  uint32_t AtaTrustedReceive(void*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t ScsiSecurityProtocolOut(void*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t AtaTrustedSend(void*, uint32_t, uint8_t, uint16_t) override { return 50; }
  uint32_t ScsiSecurityProtocolIn(void*, uint32_t, uint8_t, uint16_t) override { return 50; }

 private:
  std::vector<Transfer>* log_;
  std::deque<Bytes> answers_;
  uint32_t sends_ = 0;
};

class FailingHash : public COpalPwdHash {
 public:
  int DeriveKeyBuffer(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t*,
                      size_t) override {
    return -1;
  }
};

struct Feature {
  uint16_t code;
  Bytes body;
};

Bytes Discovery(const std::vector<Feature>& features) {
  Bytes d(48, 0);
  for (const Feature& f : features) {
    // The length takes one byte, so a feature body must not exceed 255 bytes.
    d.insert(d.end(), {static_cast<uint8_t>(f.code >> 8), static_cast<uint8_t>(f.code), 0x10,
                       static_cast<uint8_t>(f.body.size())});
    d.insert(d.end(), f.body.begin(), f.body.end());
  }
  // The length field does not count its own four bytes. For kLockedOpal the data is 48 + 16 + 16 +
  // 20 = 100 bytes and the field says 96.
  const uint32_t length = static_cast<uint32_t>(d.size() - 4);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  return d;
}

Bytes Ssc(uint16_t com_id, size_t size) {
  Bytes body(size, 0);
  body[0] = static_cast<uint8_t>(com_id >> 8);
  body[1] = static_cast<uint8_t>(com_id);
  return body;
}

Feature Locking(uint8_t bits) {
  return {0x0002, {bits, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}
Feature OpalV2(uint16_t com_id) {
  return {0x0203, Ssc(com_id, 16)};
}
Feature OpalV1(uint16_t com_id) {
  return {0x0200, Ssc(com_id, 4)};
}
Feature Enterprise(uint16_t com_id) {
  return {0x0100, Ssc(com_id, 16)};
}

Bytes Answer(const Bytes& payload) {
  Bytes b(56 + payload.size(), 0);
  // The ComPacket length counts what follows its own 20-byte header: 24 + 12 = 36 header bytes
  // plus the payload, so 44 for an 8-byte payload. It sits at offset 16.
  const uint32_t compacket = static_cast<uint32_t>(36 + payload.size());
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(compacket >> (8 * (3 - i)));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}

Bytes SyncSession(uint8_t status, const Bytes& tper) {
  // A call on the SMUID whose first argument is the host session, 84 00 00 01 01 for 257. The
  // TPer's number follows as a ready-made atom, so a test can also pass one that cannot be read.
  Bytes p = {0xF8, 0xA8, 0, 0, 0,    0,    0,    0,    0, 0xFF, 0xA8, 0, 0,
             0,    0,    0, 0, 0xFF, 0x03, 0xF0, 0x84, 0, 0,    1,    1};
  p.insert(p.end(), tper.begin(), tper.end());
  const Bytes tail = {0xF1, 0xF9, 0xF0, status, 0x00, 0x00, 0xF1};
  p.insert(p.end(), tail.begin(), tail.end());
  return Answer(p);
}

Bytes MethodAnswer(uint8_t status) {
  // An empty result list, EndOfData and the status list. It serves as the answer to the Set and to
  // the session end.
  return Answer({0xF0, 0xF1, 0xF9, 0xF0, status, 0x00, 0x00, 0xF1});
}

// A four-byte integer atom: 0x1000 is 4096.
const Bytes kTPer4096 = {0x84, 0, 0, 0x10, 0};
// 0x07 includes both bits that IsLocked tests, 0x02 and 0x04.
const Bytes kLockedOpal = Discovery({{0x0001, Bytes(12, 0)}, Locking(0x07), OpalV2(0x07FE)});

struct Fixture {
  explicit Fixture(std::deque<Bytes> answers, std::unique_ptr<COpalPwdHash> hash = nullptr) {
    auto t = std::make_unique<ScriptedTransport>(&log, std::move(answers));
    // The raw pointer is taken before the move; it stays valid while the device owns the
    // transport.
    transport = t.get();
    device = std::make_unique<CTolvaOpalDevice>(
        std::move(t), hash ? std::move(hash) : std::make_unique<COpalPwdHash_Win32>(), 6);
    device->set_answer_pause(std::chrono::milliseconds(0));
  }
  uint32_t Be32(size_t transfer, size_t at) const {
    const Bytes& d = log[transfer].data;
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
  }
  // Declared before the device, so it is destroyed after the transport that points to it.
  std::vector<Transfer> log;
  ScriptedTransport* transport;
  std::unique_ptr<CTolvaOpalDevice> device;
};

TEST(OpalDevice, DiscoveryFindsTheLockAndTheBaseComId) {
  struct Case {
    const char* name;
    Bytes discovery;
    bool locked;
    uint16_t com_id;
  };
  Bytes empty_length = kLockedOpal;
  std::fill_n(empty_length.begin(), 4, 0);
  Bytes zero_first = kLockedOpal;
  // Offset 3 of the first descriptor is its length byte. A zero there ends the walk, although
  // valid descriptors follow.
  zero_first[48 + 3] = 0;
  Bytes cut = kLockedOpal;
  // The first descriptor now claims 4 + 255 = 259 bytes, so the walk would go on at 48 + 259 =
  // 307. That lies beyond the header's length of 96, and the Locking and V2 descriptors are not
  // reached.
  cut[48 + 3] = 0xFF;  // a descriptor running past the buffer
  const std::vector<Case> cases = {
      {"locked opal 2", kLockedOpal, true, 0x07FE},
      {"header length 0", empty_length, false, 0},
      {"first length 0", zero_first, false, 0},
      {"cut short", cut, false, 0},
      {"all SSCs, V2 last",
       Discovery({Locking(6), Enterprise(0x100), OpalV1(0x200), OpalV2(0x300)}), true, 0x300},
      {"all SSCs, V2 first",
       Discovery({OpalV2(0x300), OpalV1(0x200), Enterprise(0x100), Locking(6)}), true, 0x300},
      {"opal 1 only", Discovery({Locking(6), OpalV1(0x200)}), true, 0x200},
      {"enabled, not locked", Discovery({Locking(0x02), OpalV2(0x300)}), false, 0x300},
      {"locked, not enabled", Discovery({Locking(0x04), OpalV2(0x300)}), false, 0x300},
      {"no SSC", Discovery({{0x0001, Bytes(12, 0)}, Locking(6)}), false, 0},
      {"unknown features pass", Discovery({{0x0402, Bytes(28, 9)}, Locking(6), OpalV2(0x300)}),
       true, 0x300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.discovery});
    EXPECT_EQ(f.device->Discovery0(), 0u);
    EXPECT_EQ(f.device->IsLocked(), c.locked);
    EXPECT_EQ(f.device->GetBaseComID(), c.com_id);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0].length, 2048u);
    EXPECT_EQ(f.log[0].com_id, 1u);
    EXPECT_EQ(f.log[0].drive_id, 6u);
  }
}

TEST(OpalDevice, UnlockRunsOneSession) {
  // The answers are used up in this order: discovery, session start, Set, session end.
  Fixture f({kLockedOpal, SyncSession(0, kTPer4096), MethodAnswer(0), MethodAnswer(0)});
  ASSERT_EQ(f.device->Discovery0(), 0u);
  EXPECT_EQ(f.device->UnlockGlobalRange("TestKey123"), 0u);
  EXPECT_EQ(f.device->LastMethodStatus(), 0u);
  ASSERT_EQ(f.log.size(), 7u);
  // One receive for discovery, then a send and a receive for each of the three commands.
  const bool sends[] = {false, true, false, true, false, true, false};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(f.log[i].send, sends[i]) << i;
    if (i > 0) {
      EXPECT_EQ(f.log[i].com_id, 0x07FE);
      EXPECT_EQ(f.log[i].length, 4096u);
    }
  }
  EXPECT_EQ(f.log[1].data[56], 0xF8);  // StartSession call
  // Offset 20 holds the TPer session number, which is still 0 at the start; offset 24 holds the
  // host's.
  EXPECT_EQ(f.Be32(1, 20), 0u);
  EXPECT_EQ(f.Be32(3, 20), 4096u);  // Set in the TPer session
  EXPECT_EQ(f.Be32(3, 24), 257u);
  // The payload begins at 56. The call token and two nine-byte UID atoms fill bytes 0 to 18, so
  // byte 18 ends the method UID.
  EXPECT_EQ(f.log[3].data[56 + 18], 0x17);  // method Set
  EXPECT_EQ(f.log[5].data[56], 0xFA);       // EndOfSession
  EXPECT_EQ(f.Be32(5, 20), 4096u);
}

TEST(OpalDevice, UnlockResults) {
  struct Case {
    const char* name;
    std::deque<Bytes> answers;
    uint32_t fail_send;
    uint32_t result;
    uint32_t status;
    size_t transfers;  // after discovery
  };
  // A nine-byte integer, for which OpalIntegerValue has no result, so StartSession turns its
  // status of 0 into FAIL.
  const Bytes unsupported = {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<Case> cases = {
      {"session refused", {SyncSession(1, kTPer4096)}, 0, kOpalLogonNotGranted, 1, 2},
      {"set refused", {SyncSession(0, kTPer4096), MethodAnswer(1)}, 0, kOpalInternalError, 1, 6},
      {"set send fails", {SyncSession(0, kTPer4096)}, 2, 31, 0, 5},
      {"no answer to the session start", {Bytes()}, 0, kOpalLogonNotGranted, kOpalStatusFail, 2},
      {"unsupported atom in the answer",
       {SyncSession(0, unsupported)},
       0,
       kOpalLogonNotGranted,
       kOpalStatusFail,
       2},
      {"start send fails", {}, 1, 31, kOpalStatusFail, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Bytes> answers = c.answers;
    answers.push_front(kLockedOpal);
    Fixture f(answers);
    f.transport->fail_send_number = c.fail_send;
    ASSERT_EQ(f.device->Discovery0(), 0u);
    EXPECT_EQ(f.device->UnlockGlobalRange("TestKey123"), c.result);
    EXPECT_EQ(f.device->LastMethodStatus(), c.status);
    EXPECT_EQ(f.log.size() - 1, c.transfers);
    if (c.transfers >= 5) {
      // The last entry is the receive that follows the session end, so the send is the one before
      // it.
      EXPECT_EQ(f.log[f.log.size() - 2].data[56], 0xFA);  // the session end
    }
  }
}

TEST(OpalDevice, SessionNumberEqualToTheHostsGivesZero) {
  // 00 00 01 01 is 257, the host's own number. No argument differs from it, so the session number
  // becomes 0 and the Set goes out with that.
  Fixture f({kLockedOpal, SyncSession(0, {0x84, 0, 0, 1, 1}), MethodAnswer(0), MethodAnswer(0)});
  ASSERT_EQ(f.device->Discovery0(), 0u);
  EXPECT_EQ(f.device->UnlockGlobalRange("TestKey123"), 0u);
  EXPECT_EQ(f.Be32(3, 20), 0u);
}

TEST(OpalDevice, FailedHashSendsNothing) {
  Fixture f({kLockedOpal}, std::make_unique<FailingHash>());
  ASSERT_EQ(f.device->Discovery0(), 0u);
  EXPECT_EQ(f.device->UnlockGlobalRange("TestKey123"), kOpalInternalError);
  // The one transfer is the discovery.
  EXPECT_EQ(f.log.size(), 1u);
}

TEST(OpalDevice, EmptyCredentialSendsNoChallenge) {
  Fixture f({kLockedOpal, SyncSession(0, kTPer4096)});
  ASSERT_EQ(f.device->Discovery0(), 0u);
  uint32_t session = 0;
  EXPECT_EQ(f.device->StartSession(&session, 257, kUidLockingSp, true, ""), 0u);
  EXPECT_EQ(session, 4096u);
  // The last four header bytes, at offset 52, hold the SubPacket's length.
  EXPECT_EQ(f.Be32(1, 52), 54u);  // body without HostChallenge
}

TEST(OpalDevice, TransportErrorsPassThrough) {
  CTolvaOpalDevice device(std::shared_ptr<TolvaHandle>(), 3);
  // The failed discovery stores nothing, so the two checks below see the initial zeros.
  EXPECT_EQ(device.Discovery0(), kOpalNotConnected);
  EXPECT_FALSE(device.IsLocked());
  EXPECT_EQ(device.GetBaseComID(), 0);
  device.set_answer_pause(std::chrono::milliseconds(0));
  EXPECT_EQ(device.UnlockGlobalRange("TestKey123"), kOpalNotConnected);
  EXPECT_EQ(device.LastMethodStatus(), kOpalStatusFail);
}

}  // namespace
}  // namespace tolva
