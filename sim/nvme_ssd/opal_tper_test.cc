/*
 * These tests drive the TPer with hand-built TCG packets and check its answers, the lock state
 * seen through Denies, and what the keep and log callbacks receive. Packet adds the headers,
 * StartSession and SetGlobalRange supply the token streams, and Exchange sends one packet and at
 * once fetches its answer through Read. A session is opened first, because the TPer session number
 * found in its answer must go into the packets that follow. The last test runs the same packets
 * through a whole SSD as admin commands, to show the effect on reads and writes.
 */
#include "sim/nvme_ssd/opal_tper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/nvme_ssd/test_host.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
// LockedWith leaves the Base ComID alone, so this has to equal the default in OpalConfig.
constexpr uint16_t kComId = 0x07FE;

// TCG headers are big-endian: 257 is stored as 00 00 01 01.
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A host's 4096-byte ComPacket around one payload.
Bytes Packet(uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  Bytes b(4096, 0);
  b[4] = kComId >> 8;
  b[5] = kComId & 0xFF;
  // The outer lengths count the payload padded to four bytes, the innermost one its true size. A
  // one-byte payload is padded to 4, giving 40 at offset 16 (24 bytes of packet header and 12 of
  // subpacket header added), 16 at offset 40 and 1 at offset 52.
  const uint32_t padded = static_cast<uint32_t>((payload.size() + 3) / 4 * 4);
  Put32(&b, 16, padded + 36);
  Put32(&b, 20, tsn);
  Put32(&b, 24, hsn);
  Put32(&b, 40, padded + 12);
  Put32(&b, 52, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}

// 0xA8 is the token for a byte string of eight bytes; the authority's UID follows.
const Bytes kAdmin1 = {0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01};

Bytes StartSession(const std::string& credential, const Bytes& authority = kAdmin1) {
  // The 0x84 token holds the host session number as four bytes, 00 00 01 01. That is the 257 which
  // later packets of the session must carry.
  Bytes p = {0xF8, 0xA8, 0, 0, 0,    0,    0,    0,    0,    0xFF, 0xA8, 0,
             0,    0,    0, 0, 0,    0xFF, 0x02, 0xF0, 0x84, 0,    0,    0x01,
             0x01, 0xA8, 0, 0, 0x02, 0x05, 0,    0,    0,    0x02, 0x01};
  // An empty credential leaves the named value 0 out altogether, which is different from sending a
  // wrong key. In the other case D0 20 announces the 32 key bytes, so the length there is tied to
  // the size of the array.
  if (!credential.empty()) {
    std::array<uint8_t, 32> key = DeriveOpalKey(credential);
    p.insert(p.end(), {0xF2, 0x00, 0xD0, 0x20});
    p.insert(p.end(), key.begin(), key.end());
    p.push_back(0xF3);
  }
  p.insert(p.end(), {0xF2, 0x03});
  p.insert(p.end(), authority.begin(), authority.end());
  p.insert(p.end(), {0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
  // Both session numbers are zero because no session exists yet.
  return Packet(0, 0, p);
}

Bytes SetGlobalRange(uint32_t tsn, bool locked) {
  const uint8_t v = locked ? 1 : 0;
  // The named values 7 and 8 are ReadLocked and WriteLocked. Both get the same value, so the range
  // is locked or unlocked for reads and writes together.
  return Packet(tsn, 257,
                {0xF8, 0xA8, 0,    0,    0x08, 0x02, 0,    0,    0,    0x01, 0xA8, 0,   0,    0,
                 0x06, 0,    0,    0,    0x17, 0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, v,   0xF3, 0xF2,
                 0x08, v,    0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0,    0,    0,    0xF1});
}

// What the TPer answered: the status of the status list, and a SyncSession's
// TPer session number (the last 4-byte integer before the EndOfData).
struct Answer {
  // Stays -1 when there was no answer or it had no status list; a real status is one byte and
  // cannot be negative.
  int status = -1;
  uint32_t session = 0;
  Bytes payload;
};

Answer Read(OpalTper& tper) {
  Bytes b(4096, 0xEE);
  EXPECT_EQ(tper.Receive(1, kComId, 0, b), nvme::kSuccess);
  Answer a;
  // A zero length marks the empty ComPacket that is returned when nothing is pending.
  if (Get32(b, 16) == 0) return a;
  a.payload.assign(b.begin() + 56, b.begin() + 56 + Get32(b, 52));
  // The scan goes byte by byte and does not parse tokens. A SyncSession holds the host's number
  // before the TPer's, so the later match overwrites the first and the TPer's number remains. The
  // loop bound keeps the status byte at i + 2 inside the payload; the one-byte answer to an end of
  // session never enters the loop.
  for (size_t i = 0; i + 2 < a.payload.size(); ++i) {
    if (a.payload[i] == 0x84 && i + 5 <= a.payload.size()) a.session = Get32(a.payload, i + 1);
    if (a.payload[i] == 0xF9 && a.payload[i + 1] == 0xF0) {
      a.status = a.payload[i + 2];
      break;
    }
  }
  return a;
}

Answer Exchange(OpalTper& tper, const Bytes& packet) {
  EXPECT_EQ(tper.Send(1, kComId, 0, packet), nvme::kSuccess);
  return Read(tper);
}

OpalConfig LockedWith(const std::string& credential) {
  OpalConfig c;
  c.admin1_key = DeriveOpalKey(credential);
  c.read_locked = c.write_locked = true;
  return c;
}

TEST(OpalTperTest, DiscoveryListsTheFeaturesInOrderWithLockBitsAndComIds) {
  struct Case {
    std::vector<std::string> features;
    bool enabled, locked;
    std::vector<uint16_t> codes;
    uint8_t locking_byte;
  };
  // In the locking byte, 0x02 follows locking_enabled and 0x04 follows the lock state, while 0x01
  // and 0x08 are set in all three cases: enabled but unlocked gives 0x0B, locked but not enabled
  // 0x0D.
  const Case cases[] = {
      {{"tper", "locking", "opal2"}, true, true, {0x0001, 0x0002, 0x0203}, 0x0F},
      {{"opal2", "enterprise", "locking", "opal1"},
       true,
       false,
       {0x0203, 0x0100, 0x0002, 0x0200},
       0x0B},
      {{"locking", "geometry"}, false, true, {0x0002, 0x0003}, 0x0D},
  };
  for (const Case& c : cases) {
    OpalConfig config;
    config.features = c.features;
    config.locking_enabled = c.enabled;
    config.read_locked = c.locked;
    // Otherwise the constructor would lock the range and the unlocked case could not be seen.
    config.lock_on_reset = false;
    config.base_comid = 0x1234;
    OpalTper tper(config, {}, {});
    Bytes d(2048, 0xEE);
    ASSERT_EQ(tper.Receive(1, 0x0001, 0, d), nvme::kSuccess);
    std::vector<uint16_t> codes;
    const uint32_t length = Get32(d, 0);
    // The length at offset 0 does not count its own four bytes, so the data ends at length + 4.
    // Descriptors start behind the 48-byte header, and each has four bytes of its own before the
    // number of bytes given in its fourth.
    for (size_t at = 48; at < length + 4; at += 4 + d[at + 3]) {
      const uint16_t code = static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
      codes.push_back(code);
      const int comid = d[at + 4] << 8 | d[at + 5];
      if (code == 0x0002) {
        EXPECT_EQ(d[at + 4], c.locking_byte);
      } else if (code == 0x0203) {
        EXPECT_EQ(comid, 0x1234);
      } else if (code == 0x0100) {
        EXPECT_EQ(comid, config.enterprise_comid);
      } else if (code == 0x0200) {
        EXPECT_EQ(comid, config.opal1_comid);
      }
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(d[length + 4], 0);  // zeros behind the data
  }
}

TEST(OpalTperTest, Admin1UnlocksTheGlobalRangeAndTheStateIsKept) {
  std::vector<OpalConfig> kept;
  std::vector<std::string> log;
  OpalTper tper(
      LockedWith("TestKey123"), [&](const OpalConfig& c) { kept.push_back(c); },
      [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(tper.Denies(false));
  EXPECT_TRUE(tper.Denies(true));
  Answer started = Exchange(tper, StartSession("TestKey123"));
  ASSERT_EQ(started.status, 0);
  ASSERT_NE(started.session, 0u);
  EXPECT_EQ(Exchange(tper, SetGlobalRange(started.session, false)).status, 0);
  EXPECT_FALSE(tper.Denies(false));
  EXPECT_FALSE(tper.Denies(true));
  EXPECT_EQ(Exchange(tper, Packet(started.session, 257, {0xFA})).payload, Bytes{0xFA});
  // Only the unlocking was reported: a login with no failed tries to clear changes nothing worth
  // keeping.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].locked());
  // Opened again (a power cycle), the drive locks itself unless told not to.
  EXPECT_TRUE(OpalTper(kept[0], {}, {}).Denies(false));
  kept[0].lock_on_reset = false;
  EXPECT_FALSE(OpalTper(kept[0], {}, {}).Denies(false));
  // After the end of the session, its packets are dropped.
  EXPECT_EQ(Exchange(tper, SetGlobalRange(started.session, true)).status, -1);
  EXPECT_FALSE(tper.Denies(true));
  // Four exchanges give a send and a receive line each, the dropped packet included, so sends have
  // the even indices.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_NE(log[0].find("send protocol 1 comid 0x07FE 4096 bytes: StartSession as Admin1"),
            std::string::npos);
  EXPECT_NE(log[2].find("Set global range unlocked"), std::string::npos);
  EXPECT_NE(log[4].find("EndSession"), std::string::npos);
}

TEST(OpalTperTest, WrongCredentialsCountToTheTryLimitThenAdmin1IsLockedOut) {
  OpalConfig config = LockedWith("TestKey123");
  config.try_limit = 2;
  uint32_t kept_tries = 0;
  OpalTper tper(config, [&](const OpalConfig& c) { kept_tries = c.tries; }, {});
  EXPECT_EQ(Exchange(tper, StartSession("wrong")).status, kOpalNotAuthorized);
  EXPECT_EQ(kept_tries, 1u);
  // A right credential below the limit clears the count.
  Answer ok = Exchange(tper, StartSession("TestKey123"));
  ASSERT_EQ(ok.status, 0);
  // The session must end here, or the next StartSession would be answered with SP busy instead of
  // being checked.
  Exchange(tper, Packet(ok.session, 257, {0xFA}));
  EXPECT_EQ(kept_tries, 0u);
  // A missing credential counts as a try too. With the wrong one after it the limit of 2 is
  // reached, and then even the right key is refused.
  EXPECT_EQ(Exchange(tper, StartSession("")).status, kOpalNotAuthorized);
  EXPECT_EQ(Exchange(tper, StartSession("wrong")).status, kOpalNotAuthorized);
  EXPECT_EQ(Exchange(tper, StartSession("TestKey123")).status, kOpalAuthorityLockedOut);
  EXPECT_TRUE(tper.Denies(false));
  // Another authority, or a second session while one is open.
  OpalTper fresh(LockedWith("k"), {}, {});
  // The credential is right, so the refusal is due to the authority alone.
  EXPECT_EQ(Exchange(fresh, StartSession("k", {0xA8, 0, 0, 0, 0x09, 0, 0x03, 0, 0x01})).status,
            kOpalNotAuthorized);
  ASSERT_EQ(Exchange(fresh, StartSession("k")).status, 0);
  EXPECT_EQ(Exchange(fresh, StartSession("k")).status, kOpalSpBusy);
}

TEST(OpalTperTest, ForcedAnswersReplaceTheDrivesOwn) {
  OpalConfig config = LockedWith("k");
  config.answers["StartSession"].status = 1;
  OpalTper refusing(config, {}, {});
  EXPECT_EQ(Exchange(refusing, StartSession("k")).status, 1);

  config.answers.clear();
  config.answers["Set"].status = 1;
  OpalTper set_refused(config, {}, {});
  Answer started = Exchange(set_refused, StartSession("k"));
  ASSERT_EQ(started.status, 0);
  EXPECT_EQ(Exchange(set_refused, SetGlobalRange(started.session, false)).status, 1);
  // A forced refusal also keeps the method from taking effect.
  EXPECT_TRUE(set_refused.Denies(false));

  config.answers.clear();
  // The payload is passed on unparsed, even when malformed: 0x89 announces nine bytes and only
  // three follow.
  config.answers["StartSession"].payload = Bytes{0xF8, 0x89, 1, 2, 3};
  OpalTper raw(config, {}, {});
  EXPECT_EQ(Exchange(raw, StartSession("k")).payload, (Bytes{0xF8, 0x89, 1, 2, 3}));

  config.answers.clear();
  // The TPer descriptor spans bytes 48 to 63, so a cut at 60 removes its last four bytes. They
  // read as zero, not as the 0xEE the buffer was filled with.
  config.answers["Discovery"].cut = 60;
  OpalTper cut(config, {}, {});
  Bytes d(2048, 0xEE);
  ASSERT_EQ(cut.Receive(1, 1, 0, d), nvme::kSuccess);
  EXPECT_GT(Get32(d, 0), 56u);  // the header still claims all of it
  EXPECT_EQ(d[51], 0x0C);       // the TPer descriptor's length byte, within the cut
  EXPECT_EQ(d[60], 0);
  EXPECT_EQ(d[64], 0);
}

// Whatever the host sends, the TPer answers within its buffers and keeps
// the range locked.
TEST(OpalTperTest, RandomPacketsLeaveTheRangeLocked) {
  OpalTper tper(LockedWith("k"), {}, {});
  std::mt19937 random(20261219);
  // Without a credential, a few changed bytes cannot amount to the 32-byte key, so no packet can
  // log in and unlock the range.
  const Bytes start = StartSession("");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < deadline; ++i) {
    Bytes packet = i % 2 ? start : Packet(random() % 4, random() % 300, {});
    const size_t flips = 1 + random() % 8;
    // The first 160 bytes cover the 56 of headers and the 54 of the StartSession payload. Bytes
    // are changed before the packet is shortened, while these indices are still in bounds.
    for (size_t f = 0; f < flips; ++f) packet[random() % 160] = static_cast<uint8_t>(random());
    packet.resize(random() % 2 ? packet.size() : random() % 200);
    tper.Send(1, kComId, 0, packet);
    Bytes answer(random() % 600, 0);
    tper.Receive(1, kComId, 0, answer);
  }
  EXPECT_TRUE(tper.Denies(false));
  EXPECT_TRUE(tper.Denies(true));
}

TEST(OpalTperTest, ALockedSsdRefusesItsDataWithAccessDeniedUntilUnlocked) {
  FlatDma dma(8u << 20);
  NvmeSsdConfig config;
  config.capacity_bytes = 16u << 20;
  config.opal = LockedWith("TestKey123");
  NvmeSsd ssd(config, dma);
  TestHost host(ssd, dma);
  ASSERT_TRUE(host.Enable());
  auto io = host.CreateQueuePair(1, 16);
  ASSERT_TRUE(io);
  const uint64_t page = dma.Allocate(4096);
  auto rw = [&](uint8_t opcode) {
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = kNamespaceId;
    c.prp1 = page;
    return host.Status(*io, c);
  };
  auto security = [&](uint8_t opcode, const Bytes& data) {
    // For a receive, the data only gives the transfer size and clears the page. The same page
    // serves the reads and writes, so the answer is copied out before the next command.
    std::memcpy(dma.Host(page), data.data(), data.size());
    nvme::SubmissionEntry c{};
    c.opcode = opcode;
    c.nsid = kNamespaceId;
    c.cdw10 = 0x01u << 24 | uint32_t{kComId} << 8;
    c.cdw11 = static_cast<uint32_t>(data.size());
    c.prp1 = page;
    uint16_t status = host.Admin(c);
    return std::make_pair(status, Bytes(dma.Host(page), dma.Host(page) + data.size()));
  };
  const uint16_t kAccessDenied = nvme::NvmeStatus(2, 0x86);
  EXPECT_EQ(rw(nvme::kIoRead), kAccessDenied);
  EXPECT_EQ(rw(nvme::kIoWrite), kAccessDenied);
  ASSERT_EQ(security(nvme::kAdminSecuritySend, StartSession("TestKey123")).first, nvme::kSuccess);
  auto [status, answer] = security(nvme::kAdminSecurityReceive, Bytes(4096, 0));
  ASSERT_EQ(status, nvme::kSuccess);
  // Skips the 56 header bytes, the call token, two nine-byte UIDs, the list start, the five-byte
  // host number and the 0x84 token, which leads to offset 82.
  const uint32_t session = Get32(answer, 56 + 1 + 9 + 9 + 1 + 5 + 1);
  // This status covers only the transfer; that the Set took effect is shown by the write and read
  // after it.
  ASSERT_EQ(security(nvme::kAdminSecuritySend, SetGlobalRange(session, false)).first,
            nvme::kSuccess);
  EXPECT_EQ(rw(nvme::kIoWrite), nvme::kSuccess);
  EXPECT_EQ(rw(nvme::kIoRead), nvme::kSuccess);
}

}  // namespace
}  // namespace sim
