/*
 * Checks the transport's request layouts byte by byte, and the key derivation of
 * COpalPwdHash_Win32 against known results. The layout tests call the Build functions directly, so
 * they need no device. The one test that makes transfers uses handles that are refused before a
 * request is sent. Expected keys are written as hex text and turned into bytes by Hex, while
 * BytesOf makes the passwords and salts.
 */
#include "engine/raid/opal_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/raid/opal_pwd_hash.h"

namespace tolva {
namespace {

// Gives back the pointer it was made with and closes nothing itself, so a test can present any
// native value, even an invalid one.
class FixedHandle : public TolvaHandle {
 public:
  explicit FixedHandle(void* native) : native_(native) {}
  void* native() const override { return native_; }

 private:
  void* native_;
};

TEST(OpalTransport, UnusableHandleAnswersEveryTransferWithNotConnected) {
  // The three ways to be unusable: no handle object, a null native handle and one with all bits
  // set.
  const std::vector<std::shared_ptr<TolvaHandle>> handles = {
      nullptr, std::make_shared<FixedHandle>(nullptr),
      std::make_shared<FixedHandle>(reinterpret_cast<void*>(~uintptr_t{0}))};
  for (const auto& handle : handles) {
    COpalWinInvoker invoker(handle);
    // Open reports 0 even for a handle it cannot use; the failure shows in the transfers that
    // follow.
    EXPECT_EQ(invoker.Open(), 0u);
    uint8_t buffer[512] = {};
    EXPECT_EQ(invoker.NvmeSecuritySend(0, buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.NvmeSecurityReceive(0, buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.ScsiSecurityProtocolOut(buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.ScsiSecurityProtocolIn(buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.AtaTrustedSend(buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
    EXPECT_EQ(invoker.AtaTrustedReceive(buffer, sizeof(buffer), 1, 1), kOpalNotConnected);
  }
}

TEST(OpalTransport, NvmeRequestsCarryLittleEndianFields) {
  std::vector<uint8_t> data(4096, 0xAB);
  // Each byte of the drive id differs, so a wrong byte order would show in the header. The size is
  // 12 header bytes, 4096 data bytes and 4 zero bytes, 4112 in all.
  std::vector<uint8_t> send = BuildOpalSecurityRequest(0x04030201, 1, 0x07FE, data.data(), 4096);
  ASSERT_EQ(send.size(), 4112u);
  const std::vector<uint8_t> head = {0x01, 0x02, 0x03, 0x04, 0x01, 0x00,
                                     0xFE, 0x07, 0x00, 0x10, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(send.begin(), send.begin() + 12), head);
  EXPECT_EQ(send[12], 0xAB);
  // The last data byte: 12 + 4096 - 1 = 4107.
  EXPECT_EQ(send[4107], 0xAB);
  EXPECT_EQ(std::vector<uint8_t>(send.end() - 4, send.end()), std::vector<uint8_t>(4, 0));

  std::vector<uint8_t> receive = BuildOpalSecurityRequest(5, 1, 0x0001, nullptr, 0);
  const std::vector<uint8_t> expected = {5, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(receive, expected);
}

TEST(OpalTransport, ScsiRecordNamesSecurityProtocolCommand) {
  uint8_t buffer[16];
  for (bool out : {true, false}) {
    // The builder stores the address of the buffer and never reads through it, so 16 bytes are
    // enough for a stated length of 4096.
    std::vector<uint8_t> r = BuildScsiSecurityRecord(out, buffer, 4096, 1, 0x07FE);
    ASSERT_EQ(r.size(), 256u);
    EXPECT_EQ(r[0], 56);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[6], 12);
    EXPECT_EQ(r[7], 64);
    EXPECT_EQ(r[8], out ? 0 : 1);
    EXPECT_EQ(r[12] | r[13] << 8, 4096);
    EXPECT_EQ(r[16], 3);
    uint64_t address = 0;
    // Copied in host byte order, which matches the record's little-endian address on a
    // little-endian machine.
    std::memcpy(&address, r.data() + 24, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(buffer));
    EXPECT_EQ(r[32], 60);
    // The twelve command bytes at 36-47. ComID and length are big-endian here, while the length at
    // 12 in the same record is little-endian.
    const std::vector<uint8_t> cdb = {
        static_cast<uint8_t>(out ? 0xB5 : 0xA2), 1, 0x07, 0xFE, 0, 0, 0x00, 0x00, 0x10, 0x00, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 36, r.begin() + 48), cdb);
  }
}

TEST(OpalTransport, AtaRecordCountsSectorsAndSplitsComId) {
  uint8_t buffer[16];
  struct Case {
    bool out;
    uint32_t length;
    uint8_t sectors;
  };
  // One case for each direction, with different block counts: 4096 / 512 = 8 and 512 / 512 = 1.
  for (const Case& c : {Case{true, 4096, 8}, Case{false, 512, 1}}) {
    std::vector<uint8_t> r = BuildAtaTrustedRecord(c.out, buffer, c.length, 1, 0x07FE);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[0], 48);
    EXPECT_EQ(r[2], c.out ? 4 : 2);
    EXPECT_EQ(r[5], 1);
    EXPECT_EQ(r[12], 3);
    EXPECT_EQ(r[40], 1);
    EXPECT_EQ(r[41], c.sectors);
    EXPECT_EQ(r[42], 0);
    EXPECT_EQ(r[43], 0xFE);
    EXPECT_EQ(r[44], 0x07);
    EXPECT_EQ(r[46], c.out ? 0x5C : 0x5E);
  }
}

// Takes the length explicitly because some inputs contain a zero byte, where strlen would stop.
std::vector<uint8_t> BytesOf(const char* text, size_t length) {
  return std::vector<uint8_t>(text, text + length);
}

std::vector<uint8_t> Hex(const char* hex) {
  std::vector<uint8_t> bytes;
  // Reads two digits at a time and stops at the end of the text; a single digit left over is
  // dropped.
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(OpalPwdHash, MatchesPbkdf2Sha1Vectors) {
  struct Case {
    std::vector<uint8_t> password, salt;
    uint32_t iterations;
    std::vector<uint8_t> key;
  };
  // The cases vary more than the iteration count. The fourth asks for 25 bytes, more than the 20
  // of one SHA-1 block, so a second block has to be derived and cut. The fifth asks for 16, less
  // than one block, and has zero bytes inside both password and salt.
  const std::vector<Case> cases = {
      {BytesOf("password", 8), BytesOf("salt", 4), 1,
       Hex("0c60c80f961f0e71f3a9b524af6012062fe037a6")},
      {BytesOf("password", 8), BytesOf("salt", 4), 2,
       Hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957")},
      {BytesOf("password", 8), BytesOf("salt", 4), 4096,
       Hex("4b007901b765489abead49d926f721d065a429c1")},
      {BytesOf("passwordPASSWORDpassword", 24), BytesOf("saltSALTsaltSALTsaltSALTsaltSALTsalt", 36),
       4096, Hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038")},
      {BytesOf("pass\0word", 9), BytesOf("sa\0lt", 5), 4096,
       Hex("56fa6aa75548099dcc37d7f03425e0c3")},
  };
  COpalPwdHash_Win32 hash;
  for (const Case& c : cases) {
    // The output size tells DeriveKey how many bytes to derive, so it is set from the expected
    // key.
    std::vector<uint8_t> out(c.key.size());
    EXPECT_EQ(hash.DeriveKey(c.password, c.iterations, c.salt, &out), 0);
    EXPECT_EQ(out, c.key);
  }
}

TEST(OpalPwdHash, ChecksArgumentsInOrder) {
  COpalPwdHash_Win32 hash;
  const uint8_t password[] = {'k'};
  uint8_t out[4] = {9, 9, 9, 9};
  // The two calls differ in their third argument alone: 0 is refused even though no output is
  // asked for, while 1 is accepted.
  EXPECT_EQ(hash.DeriveKeyBuffer(password, 1, 0, nullptr, 0, out, 0), -1);
  EXPECT_EQ(hash.DeriveKeyBuffer(password, 1, 1, nullptr, 0, out, 0), 0);
  // With an output length of 0 the buffer is left as it was.
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(hash.DeriveKeyBuffer(password, 1, 1, nullptr, 0, nullptr, 4), -1);

  std::vector<uint8_t> empty;
  // An empty output vector succeeds and stays empty, but comes back with room for at least
  // kOpalPwdKeySize bytes.
  EXPECT_EQ(hash.DeriveKey({1, 2}, 1, {}, &empty), 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_GE(empty.capacity(), kOpalPwdKeySize);
}

// A key longer than the hash block is hashed before use: the derivation
// equals the one keyed by its SHA-1 digest. One of exactly 64 bytes is used
// as it is.
TEST(OpalPwdHash, HashesKeysLongerThanTheBlock) {
  COpalPwdHash_Win32 hash;
  // The same salt and iteration count serve all three derivations, so the password is the one
  // input that differs.
  const std::vector<uint8_t> salt(kOpalPwdSaltSize, 0);
  // 65 bytes is the shortest password that exceeds the 64-byte block.
  std::vector<uint8_t> long_key(65, 'a');
  // SHA-1 of 65 'a' bytes.
  const std::vector<uint8_t> digest = Hex("11655326c708d70319be2610e8a57d9a5b959d3b");
  std::vector<uint8_t> a(32), b(32);
  ASSERT_EQ(hash.DeriveKey(long_key, 3, salt, &a), 0);
  ASSERT_EQ(hash.DeriveKey(digest, 3, salt, &b), 0);
  EXPECT_EQ(a, b);

  std::vector<uint8_t> block_key(64, 'a');
  std::vector<uint8_t> c(32);
  ASSERT_EQ(hash.DeriveKey(block_key, 3, salt, &c), 0);
  EXPECT_NE(c, a);
}

}  // namespace
}  // namespace tolva
